/*
 * Turns UTF-16 into UTF-8 and finds surrogates that have no partner. Both walks use the same test
 * for a pair, so they agree on which units are lone. They are templates, called for char16_t and,
 * on Windows, for wchar_t.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace quarlex {
namespace {

constexpr bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// True when `text[i]` starts a surrogate pair.
template <typename Char>
bool PairAt(std::basic_string_view<Char> text, size_t i) {
  // The length is checked before the next unit is read, so a high surrogate that ends the text
  // counts as lone.
  return IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
}

template <typename Char>
size_t FirstLoneSurrogate(std::basic_string_view<Char> text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (PairAt(text, i)) {
      // Steps over the low half, which the next turn would otherwise report as lone.
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      return i + 1;
    }
  }
  return 0;
}

template <typename Char>
std::string EncodeUtf8(std::basic_string_view<Char> text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (PairAt(text, i)) {
      // Each half carries ten bits above its base: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // A lone surrogate also comes here: 0xD83D becomes ED A0 BD.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

size_t LoneSurrogateAt(std::u16string_view text) { return FirstLoneSurrogate(text); }
std::string Utf8FromUtf16(std::u16string_view text) { return EncodeUtf8(text); }

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t));
size_t LoneSurrogateAt(std::wstring_view text) { return FirstLoneSurrogate(text); }
std::string Utf8FromUtf16(std::wstring_view text) { return EncodeUtf8(text); }
#endif

}  // namespace quarlex
