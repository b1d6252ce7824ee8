#include "cli/user_paths.h"

#include <algorithm>
#include <cstdint>

namespace quarlex {
namespace {

void AppendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string NormalizeUserPath(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

Result<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() &&
        IsLowSurrogate(text[i + 1])) {
      const uint32_t code_point =
          0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) +
          (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      AppendUtf8(out, code_point);
      ++i;
      continue;
    }
    if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      return Error{"convert argument", out + "...",
                   "it holds a lone UTF-16 surrogate (character " +
                       std::to_string(i + 1) +
                       "), which no file name in UTF-8 can represent"};
    }
    AppendUtf8(out, c);
  }
  return out;
}

Result<std::vector<std::string>> ArgumentsAsUtf8(
    const std::vector<std::u16string_view>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (std::u16string_view argument : arguments) {
    auto text = Utf16ToUtf8(argument);
    if (!text.ok()) return text.error();
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace quarlex
