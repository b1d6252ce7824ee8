// Text between the program's UTF-8 and UTF-16, the text of Windows' wide
// functions, command lines and controls.
//
// Two ways of meeting what the other form cannot carry, and each caller
// picks the one it needs:
//   - strict: the conversion fails (a path that is not UTF-8 names no file,
//     an argument with a lone surrogate is refused);
//   - replacing: the system's replacement character takes its place (text
//     that is only shown: messages, captions, log lines).
// Utf8FromUtf16 is a third, for the window: a lone surrogate is kept, in the
// three-byte form that UTF-8 forbids, so that the text is refused where it
// is used as a path rather than turned into another name that may exist.
#ifndef QUARLEX_PLATFORM_UTF16_H_
#define QUARLEX_PLATFORM_UTF16_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarlex {

// The 1-based position of the first surrogate in `text` that is not part of
// a pair; 0 when there is none.
size_t LoneSurrogateAt(std::u16string_view text);

// `text` in UTF-8: each surrogate pair as its one character, and a lone
// surrogate in the three-byte form of its own value (ED A0 80 to ED BF BF),
// which is not UTF-8. Exact for text where LoneSurrogateAt is 0.
std::string Utf8FromUtf16(std::u16string_view text);

#ifdef _WIN32
// The same for wchar_t text, which is UTF-16 on Windows.
size_t LoneSurrogateAt(std::wstring_view text);
std::string Utf8FromUtf16(std::wstring_view text);

// What the system's own conversions (MultiByteToWideChar and
// WideCharToMultiByte) make of text, for code page `code_page` (a Windows
// code page number; UTF-8 is 65001). Text longer than an int can count is
// not converted: strict conversions fail on it and replacing ones give "".
enum class Invalid {
  kFail,     // nullopt when some bytes are no character of the code page;
             // GetLastError says why (ERROR_NO_UNICODE_TRANSLATION, or
             // ERROR_INVALID_FLAGS for a code page that cannot tell)
  kReplace,  // such bytes become the code page's default character
};
std::optional<std::wstring> Utf16FromCodePage(unsigned code_page, std::string_view text,
                                              Invalid invalid);
// `text` in `code_page`: a character it has no form for becomes its default
// character, as does a lone surrogate (U+FFFD in UTF-8).
std::string CodePageFromUtf16(unsigned code_page, std::wstring_view text);

// UTF-8 as UTF-16: nullopt for bytes that are not UTF-8 (an overlong form,
// an encoded surrogate, a cut or stray sequence).
std::optional<std::wstring> Utf16FromUtf8(std::string_view text);
// UTF-8 as UTF-16, with U+FFFD for bytes that are not UTF-8.
std::wstring Utf16FromUtf8Replacing(std::string_view text);
// UTF-16 as UTF-8, with U+FFFD for a lone surrogate.
std::string Utf8FromUtf16Replacing(std::wstring_view text);
#endif

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_UTF16_H_
