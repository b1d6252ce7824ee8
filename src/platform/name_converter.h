// Turns archive names, stored in an 8-bit code page, into the program's text
// (UTF-8 on every system) for use as paths, and into the text FS.log keeps;
// and the program's text back into the code page, for names being stored.
//
// On POSIX the names become UTF-8 through iconv. A byte sequence that does
// not convert becomes "%XX" per byte (two upper-case hex digits), so that no
// name is dropped and two distinct stored names do not collapse into one;
// FS.log gets the same UTF-8 text.
//
// On Windows the names are read in the archive's code page, by default the
// system's ANSI code page, which is how the game client itself looks its
// files up, and become UTF-8 through UTF-16. A byte sequence the code page
// does not define becomes what the system's own conversion makes of it (its
// default character), as it does for the client; such a conversion is
// reported as inexact. FS.log keeps the stored name bytes, and its directory
// line is in the ANSI code page.
#ifndef QUARLEX_PLATFORM_NAME_CONVERTER_H_
#define QUARLEX_PLATFORM_NAME_CONVERTER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarlex {

// The code page NewNameConverter takes when none is given: CP949 on POSIX;
// on Windows "ACP", the system's ANSI code page.
#ifdef _WIN32
inline constexpr std::string_view kDefaultCodePage = "ACP";
#else
inline constexpr std::string_view kDefaultCodePage = "CP949";
#endif

// A name in the program's text, and whether it says exactly what the stored
// bytes say: false when a character had no exact counterpart and a default
// or best-fit character stands in for it.
struct ConvertedName {
  std::string text;
  bool exact = true;
};

class NameConverter {
 public:
  virtual ~NameConverter() = default;

  // The name in the program's text. ASCII bytes are passed through unchanged.
  virtual std::string ToSystem(std::string_view archive_text) = 0;

  // ToSystem's text, and whether the conversion was exact. The default
  // claims exactness, which holds for converters that never substitute a
  // character.
  virtual ConvertedName Convert(std::string_view archive_text) {
    return {ToSystem(archive_text), true};
  }

  // What FS.log records for a stored name. The default is ToSystem's text.
  virtual std::string ToLogText(std::string_view archive_text) {
    return ToSystem(archive_text);
  }

  // What FS.log records for a path in the program's text (its directory
  // line). The default keeps the text as it is.
  virtual std::string SystemToLogText(std::string_view system_text) {
    return std::string(system_text);
  }

  // `system_text`, a name in the program's text, in the archive's code page.
  // Exact or not at all: fails when the text is not UTF-8 or a character has
  // no form of its own in the code page (no default or best-fit character
  // stands in), so that what is stored reads back as the name it was.
  virtual Result<std::string> ToArchive(std::string_view system_text) = 0;
};

// True when every byte is ASCII, which every code page here reads as
// itself: such a name needs no conversion on its way in.
inline bool IsAsciiText(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Fails when the code page is unknown to the system.
Result<std::unique_ptr<NameConverter>> NewNameConverter(std::string_view code_page);

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_NAME_CONVERTER_H_
