// Archive names on Windows: read in the archive's code page, carried as UTF-8.
//
// The game client opens its files with the "A" functions, so by default a
// name's bytes are read in the system's ANSI code page, as the client reads
// them, whatever code page the archive was made with; the file services
// turn the UTF-8 back into UTF-16 for the wide functions, so the file lands
// exactly where the client will look for it. A code page named explicitly
// is used instead of the ANSI one. Names being stored go the other way,
// exactly or not at all.
#include <windows.h>

#include <optional>
#include <string>

#include "base/ascii.h"
#include "platform/name_converter.h"
#include "platform/utf16.h"

namespace quarlex {
namespace {

class CodePageNameConverter : public NameConverter {
 public:
  explicit CodePageNameConverter(UINT code_page) : code_page_(code_page) {}

  std::string ToSystem(std::string_view archive_text) override {
    return Convert(archive_text).text;
  }

  ConvertedName Convert(std::string_view archive_text) override {
    if (IsAsciiText(archive_text)) return {std::string(archive_text), true};
    // Names are at most a few hundred bytes; the size check only keeps the
    // int conversions below honest.
    if (archive_text.size() > 0x7FFFFFF) return {std::string(), false};
    std::optional<std::wstring> wide =
        Utf16FromCodePage(code_page_, archive_text, Invalid::kFail);
    bool exact = wide.has_value();
    if (!exact && GetLastError() == ERROR_INVALID_FLAGS) {
      // Code pages that cannot report undefined bytes convert as they can.
      wide = Utf16FromCodePage(code_page_, archive_text, Invalid::kReplace);
      exact = true;
    } else if (!exact) {
      // What the system's own conversion, and so the game client, makes of
      // the bytes: default characters where the code page defines none.
      wide = Utf16FromCodePage(code_page_, archive_text, Invalid::kReplace);
    }
    return {Utf8FromUtf16Replacing(*wide), exact};
  }

  // FS.log keeps the stored bytes, as the client's own tools read them.
  std::string ToLogText(std::string_view archive_text) override {
    return std::string(archive_text);
  }

  // The directory line is in the ANSI code page, beside the stored names.
  std::string SystemToLogText(std::string_view system_text) override {
    if (IsAsciiText(system_text)) return std::string(system_text);
    return CodePageFromUtf16(CP_ACP, Utf16FromUtf8Replacing(system_text));
  }

  Result<std::string> ToArchive(std::string_view system_text) override {
    if (system_text.empty()) return std::string();
    auto no_form = [&] {
      return Error{"convert name", std::string(system_text),
                   "no form in code page " + std::to_string(code_page_)};
    };
    if (system_text.size() > 0x7FFFFFF) return no_form();
    const std::optional<std::wstring> converted = Utf16FromUtf8(system_text);
    if (!converted) return no_form();
    const std::wstring& wide = *converted;
    // A character without a form of its own must fail rather than become
    // the default character or a look-alike. UTF-8, which has a form for
    // every character, refuses to be asked.
    const bool utf8 = code_page_ == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int size = static_cast<int>(wide.size());
    BOOL used_default = FALSE;
    const int n = WideCharToMultiByte(code_page_, flags, wide.data(), size, nullptr, 0,
                                      nullptr, utf8 ? nullptr : &used_default);
    if (n <= 0 || used_default) return no_form();
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(code_page_, flags, wide.data(), size, text.data(), n, nullptr,
                        nullptr);
    return text;
  }

 private:
  UINT code_page_;
};

// "ACP" for the ANSI code page, "UTF-8" or "UTF8", or a code page number
// with or without "CP" before it; 0 when it is none of these.
UINT CodePageNumber(std::string_view name) {
  if (EqualsIgnoringAsciiCase(name, "ACP")) return GetACP();
  if (EqualsIgnoringAsciiCase(name, "UTF-8") || EqualsIgnoringAsciiCase(name, "UTF8")) {
    return CP_UTF8;
  }
  if (name.size() > 2 && EqualsIgnoringAsciiCase(name.substr(0, 2), "CP")) {
    name.remove_prefix(2);
  }
  if (name.empty() || name.size() > 5) return 0;
  UINT number = 0;
  for (char c : name) {
    if (!IsAsciiDigit(c)) return 0;
    number = number * 10 + static_cast<UINT>(c - '0');
  }
  return number;
}

}  // namespace

Result<std::unique_ptr<NameConverter>> NewNameConverter(std::string_view code_page) {
  const UINT number = CodePageNumber(code_page);
  CPINFO info;
  if (number == 0 || !IsValidCodePage(number) || !GetCPInfo(number, &info)) {
    return Error{"open code page", std::string(code_page),
                 "not a code page this system knows"};
  }
  return std::unique_ptr<NameConverter>(new CodePageNameConverter(number));
}

}  // namespace quarlex
