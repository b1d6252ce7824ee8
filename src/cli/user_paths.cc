/*
 * Turns command-line arguments into UTF-8, stopping at the first that cannot be converted, and
 * puts paths into the host's separators.
 */
#include "cli/user_paths.h"

#include <algorithm>
#include <string>

#include "platform/utf16.h"

namespace quarlex {

std::string NormalizeUserPath(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

Result<std::string> Utf16ToUtf8(std::u16string_view text) {
  // The position counts from 1, and 0 means none was found. For "dir" and a lone surrogate it is
  // 4, so the error shows "dir...".
  if (const size_t at = LoneSurrogateAt(text); at != 0) {
    return Error{"convert argument", Utf8FromUtf16(text.substr(0, at - 1)) + "...",
                 "it holds a lone UTF-16 surrogate (character " + std::to_string(at) +
                     "), which no file name in UTF-8 can represent"};
  }
  return Utf8FromUtf16(text);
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
