// Turns archive names, stored in an 8-bit code page, into the system's text
// for use as paths and log lines.
//
// On POSIX the names become UTF-8 (iconv). A byte sequence that does not
// convert becomes "%XX" per byte (two upper-case hex digits), so that no name
// is dropped and two distinct stored names do not collapse into one. On
// Windows the names stay in the ANSI code page, byte for byte, which is how
// the game client itself looks its files up.
#ifndef QUARLEX_PLATFORM_NAME_CONVERTER_H_
#define QUARLEX_PLATFORM_NAME_CONVERTER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarlex {

inline constexpr std::string_view kDefaultCodePage = "CP949";

class NameConverter {
 public:
  virtual ~NameConverter() = default;
  // ASCII bytes are passed through unchanged.
  virtual std::string ToSystem(std::string_view archive_text) = 0;
};

// Fails when the code page is unknown to the system.
Result<std::unique_ptr<NameConverter>> NewNameConverter(
    std::string_view code_page);

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_NAME_CONVERTER_H_
