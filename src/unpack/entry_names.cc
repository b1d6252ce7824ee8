/*
 * Cuts names and paths into components at both separators, then either judges the components or
 * rebuilds them into a comparison key. CheckEntryName returns the reason for the first rule
 * broken; PathKey drops what does not tell files apart, and SamePath and FoldedPathKey build on
 * it. JoinEntryPath checks nothing, so a name has to pass CheckEntryName before it is joined. No
 * state is kept between calls.
 */
#include "unpack/entry_names.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace quarlex {
namespace {

bool IsAnySeparator(char c) { return c == '\\' || c == '/'; }

// The loop takes one step past the end to push the last component, so there is at least one part:
// "" gives one empty part, "a\" gives "a" and "". CheckEntryName relies on that for front(). The
// parts are views into `name` and must not outlive it.
std::vector<std::string_view> SplitComponents(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsAnySeparator(name[i])) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Windows maps these names to devices in every directory, whatever follows
// the first dot ("nul.txt", "Com1.tar.gz", "CONOUT$.log") and with spaces
// before it. The ports also take the superscript digits one, two and three
// (in UTF-8, the program's text for names on every system), and current
// Windows reserves COM0 and LPT0 as well.
bool IsReservedDeviceName(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view reserved : kPlain) {
    if (EqualsIgnoringAsciiCase(stem, reserved)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(prefix, "COM") &&
      !EqualsIgnoringAsciiCase(prefix, "LPT")) {
    return false;
  }
  const std::string_view number = stem.substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {
      "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};  // U+00B9, U+00B2, U+00B3
  for (std::string_view superscript : kSuperscripts) {
    if (number == superscript) return true;
  }
  return number.size() == 1 && IsAsciiDigit(number[0]);
}

Status Refuse(std::string_view name, const char* why) {
  return Error{"check entry name", std::string(name), why};
}

}  // namespace

Status CheckEntryName(std::string_view name, NameRules rules) {
  const std::vector<std::string_view> parts = SplitComponents(name);
  // A leading separator leaves an empty first component: "\x", "\\?\x",
  // "\\.\x" and "//server/x" all land here.
  if (parts.size() > 1 && parts.front().empty()) {
    return Refuse(name, "the name is rooted");
  }
  if (parts.front().size() >= 2 && IsAsciiLetter(parts.front()[0]) &&
      parts.front()[1] == ':') {
    return Refuse(name, "the name starts with a drive prefix");
  }
  for (std::string_view part : parts) {
    if (part == "..") {
      return Refuse(name, "the name has a '..' component");
    }
  }
  if (rules == NameRules::kWindows) {
    for (std::string_view part : parts) {
      if (part.find(':') != std::string_view::npos) {
        return Refuse(name, "the name holds a ':'");
      }
      if (IsReservedDeviceName(part)) {
        return Refuse(name, "a component is a reserved device name");
      }
      // An empty part, from a doubled or final separator, has no back() to look at and passes. A
      // "." part is refused here.
      if (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
        return Refuse(name, "a component ends in '.' or ' '");
      }
    }
  }
  return Status::Ok();
}

// A ".." is kept as an ordinary component, not resolved, so "a/../b" and "b" have different keys.
std::string PathKey(std::string_view path, NameRules rules) {
  std::string key;
  key.reserve(path.size());
  // `first` stays true after the root mark, so no second '/' follows it: "/t//./data" becomes
  // "/t/data".
  if (!path.empty() && IsAnySeparator(path.front())) key.push_back('/');
  bool first = true;
  for (std::string_view part : SplitComponents(path)) {
    if (part.empty() || part == ".") continue;
    if (!first) key.push_back('/');
    first = false;
    for (char c : part) {
      key.push_back(rules == NameRules::kWindows ? ToAsciiUpper(c) : c);
    }
  }
  return key;
}

std::string FoldedPathKey(std::string_view path) {
  const std::string key = PathKey(path, NameRules::kWindows);
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    const unsigned char lead = static_cast<unsigned char>(key[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A byte that cannot lead a sequence, or a sequence cut off by the end of the key, is copied
    // as a single byte, which keeps the reads below inside the key.
    if (lead < 0xC2 || lead > 0xF4 || i + length > key.size()) length = 1;
    if (length == 1) {
      out.push_back(key[i++]);
      continue;
    }
    // The shift leaves the payload bits of the lead byte: for 0xD0 0xB6, 0xD0 & 0x1F is 0x10, and
    // the next six bits, 0x36, make 0x436.
    uint32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(key[i + k]) & 0x3F);
    }
    // Both of these lie inside the first range below, so they have to be tested before it.
    if (code == 0x17F) {
      out.push_back('S');
    } else if (code == 0x131) {
      out.push_back('I');
    } else if ((code >= 0x80 && code < 0x3000) || (code >= 0xA640 && code < 0xAC00) ||
               (code >= 0xFF00 && code < 0xFFF0) || code >= 0x10000) {
      out += "\x01";
    } else {
      out.append(key.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool SamePath(std::string_view a, std::string_view b, NameRules rules) {
  // PathKey(".") is empty too; without this test an empty path would equal ".".
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return PathKey(a, rules) == PathKey(b, rules);
}

// Narrower than the split used by the checks: under kWindows '/' is no separator here, though
// CheckEntryName still splits on it.
bool IsEntryNameSeparator(char c, NameRules rules) {
  return c == '\\' || (c == '/' && rules == NameRules::kPosix);
}

std::string JoinEntryPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + name.size());
  path.append(directory);
  if (!path.empty() && IsAnySeparator(path.back())) path.back() = kHostSeparator;
  for (char c : name) path.push_back(IsAnySeparator(c) ? kHostSeparator : c);
  return path;
}

}  // namespace quarlex
