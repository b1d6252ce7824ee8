// The system's conversions between code pages and UTF-16.
#include <windows.h>

#include <climits>

#include "platform/utf16.h"

namespace quarlex {

std::optional<std::wstring> Utf16FromCodePage(unsigned code_page, std::string_view text,
                                              Invalid invalid) {
  // The system call treats a length of 0 as an error, so without this a strict conversion would
  // refuse empty text.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) {
    if (invalid == Invalid::kReplace) return std::wstring();
    // No system call has failed at this point, so the reason is set by hand for GetLastError.
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  const DWORD flags = invalid == Invalid::kFail ? MB_ERR_INVALID_CHARS : 0;
  const int size = static_cast<int>(text.size());
  // This first call only measures. As the length is passed explicitly, n counts no terminator and
  // is the exact size of the result.
  const int n = MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
  if (n <= 0) {
    if (invalid == Invalid::kReplace) return std::wstring();
    return std::nullopt;
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, flags, text.data(), size, wide.data(), n);
  return wide;
}

std::string CodePageFromUtf16(unsigned code_page, std::wstring_view text) {
  // Empty, too long and failed conversions all give an empty string, so a caller cannot tell them
  // apart.
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(text.size());
  const int n =
      WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> Utf16FromUtf8(std::string_view text) {
  return Utf16FromCodePage(CP_UTF8, text, Invalid::kFail);
}

std::wstring Utf16FromUtf8Replacing(std::string_view text) {
  // Dereferencing is sound because every return under kReplace holds a string, even when the
  // conversion fails.
  return *Utf16FromCodePage(CP_UTF8, text, Invalid::kReplace);
}

std::string Utf8FromUtf16Replacing(std::wstring_view text) {
  return CodePageFromUtf16(CP_UTF8, text);
}

}  // namespace quarlex
