// ASCII letters and digits, whatever the locale: the classes and the case
// folding of names, device names, code page names and suffixes that the
// program compares. Only 'A'-'Z' and 'a'-'z' change case; every other byte,
// the bytes of UTF-8 sequences among them, is left as it is, so folded text
// stays valid wherever the text was.
#ifndef QUARLEX_BASE_ASCII_H_
#define QUARLEX_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace quarlex {

constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiLetter(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

constexpr char ToAsciiUpper(char c) {
  return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char ToAsciiLower(char c) {
  return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with each ASCII letter in the case named.
inline std::string ToAsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToAsciiUpper(c);
  return out;
}
inline std::string ToAsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToAsciiLower(c);
  return out;
}

// True when `a` and `b` have the same length and differ at most in the case
// of ASCII letters.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToAsciiLower(a[i]) != ToAsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace quarlex

#endif  // QUARLEX_BASE_ASCII_H_
