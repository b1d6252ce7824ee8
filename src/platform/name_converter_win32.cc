// Archive names on Windows: the bytes stay as they are.
//
// The game client opens its files with the "A" functions, so a name's bytes
// are interpreted in the system's ANSI code page whatever the archive's code
// page is. Keeping them byte for byte puts each file exactly where the client
// will look for it; the file services widen them with that same code page.
#include <windows.h>

#include <cctype>
#include <string>

#include "platform/name_converter.h"

namespace quarlex {
namespace {

class IdentityNameConverter : public NameConverter {
 public:
  std::string ToSystem(std::string_view archive_text) override {
    return std::string(archive_text);
  }
};

// "CP949", "cp1252" or "949" as a code page number; 0 when it is none.
UINT CodePageNumber(std::string_view name) {
  if (name.size() > 2 && (name[0] == 'C' || name[0] == 'c') &&
      (name[1] == 'P' || name[1] == 'p')) {
    name.remove_prefix(2);
  }
  if (name.empty() || name.size() > 5) return 0;
  UINT number = 0;
  for (char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    number = number * 10 + static_cast<UINT>(c - '0');
  }
  return number;
}

}  // namespace

Result<std::unique_ptr<NameConverter>> NewNameConverter(
    std::string_view code_page) {
  const UINT number = CodePageNumber(code_page);
  if (number == 0 || !IsValidCodePage(number)) {
    return Error{"open code page", std::string(code_page),
                 "not a code page this system knows"};
  }
  return std::unique_ptr<NameConverter>(new IdentityNameConverter());
}

}  // namespace quarlex
