/*
 * Reads UTF-8 one character at a time and answers what a character's class, other case and width
 * in terminal cells are. A byte that starts no well-formed sequence becomes a code of its own,
 * kRawByteBase plus the byte, so text of any content can be walked to its end. ASCII is settled by
 * fixed rules that no locale can change. Past ASCII, Windows uses system calls and the width
 * tables here, and other systems ask one shared UTF-8 locale.
 */
#include "cli/unicode_text.h"

#include <wctype.h>

#include <cwchar>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#endif

#include "base/ascii.h"

namespace quarlex {
namespace {

#ifndef _WIN32
// The program's own locale is left alone (it may be "C", in which wide
// functions know nothing past ASCII): classification and widths come from
// the C.UTF-8 locale, which glibc always has, whatever the user's.
locale_t Utf8Locale() {
  // Made once, on first use, and kept for the life of the program. It is null if the locale cannot
  // be had; callers then fall back to no class, unchanged case or one cell.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}
#endif

bool IsAscii(char32_t c) { return c < 0x80; }

// `known` tells a character outside the class from a class name that does not exist, since both
// return false.
bool InAsciiClass(std::string_view name, char c, bool& known) {
  // Where char is signed, bytes from 0x80 up would otherwise compare as negative.
  const auto u = static_cast<unsigned char>(c);
  known = true;
  const bool upper = u >= 'A' && u <= 'Z', lower = u >= 'a' && u <= 'z';
  const bool digit = u >= '0' && u <= '9';
  const bool graph = u > 0x20 && u < 0x7F;
  if (name == "alpha") return upper || lower;
  if (name == "digit") return digit;
  if (name == "alnum") return upper || lower || digit;
  if (name == "upper") return upper;
  if (name == "lower") return lower;
  if (name == "space") return u == ' ' || (u >= '\t' && u <= '\r');
  if (name == "blank") return u == ' ' || u == '\t';
  if (name == "punct") return graph && !upper && !lower && !digit;
  if (name == "xdigit") {
    return digit || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
  }
  if (name == "cntrl") return u < 0x20 || u == 0x7F;
  if (name == "print") return graph || u == ' ';
  if (name == "graph") return graph;
  known = false;
  return false;
}

bool InWideClass(std::string_view name, char32_t c) {
  // A raw byte is not a character, so it belongs to no class.
  if (c >= kRawByteBase && c < kRawByteBase + 0x100) return false;
#ifdef _WIN32
  // wchar_t holds one UTF-16 unit: characters past the first plane are
  // classified by none of the classes.
  if (c > 0xFFFF) return false;
  const wctype_t type = wctype(std::string(name).c_str());
  return type != 0 && iswctype(static_cast<wint_t>(c), type);
#else
  const locale_t locale = Utf8Locale();
  if (locale == nullptr) return false;
  // The copy supplies the terminating null that a string_view need not have.
  const wctype_t type = wctype_l(std::string(name).c_str(), locale);
  return type != 0 && iswctype_l(static_cast<wint_t>(c), type, locale);
#endif
}

#ifdef _WIN32
// Both ends are included; a single character has first equal to last.
struct Range {
  char32_t first, last;
};

// Where the system has no wcwidth: the East Asian Wide and Fullwidth blocks
// and the emoji shown in two cells, and the common zero-width marks.
constexpr Range kZeroWidth[] = {{0x0300, 0x036F}, {0x0483, 0x0489},  {0x0591, 0x05BD},
                                {0x0610, 0x061A}, {0x064B, 0x065F},  {0x0E31, 0x0E31},
                                {0x0E34, 0x0E3A}, {0x1160, 0x11FF},  {0x1AB0, 0x1AFF},
                                {0x1DC0, 0x1DFF}, {0x200B, 0x200F},  {0x2060, 0x2064},
                                {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},  {0xFE20, 0xFE2F},
                                {0xFEFF, 0xFEFF}, {0xE0000, 0xE0FFF}};
// The Hangul syllable U+D55C, for example, falls in 0xAC00 to 0xD7A3 and takes two cells.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

// The C runtime's towlower knows ASCII only in the "C" locale; the system's
// own mapping is the one its file names fold by. Characters past the first
// plane are left as they are.
char32_t WindowsCase(char32_t c, bool upper) {
  // A WCHAR has 16 bits here, so a larger code would be cut to a different character.
  if (c > 0xFFFF) return c;
  WCHAR unit = static_cast<WCHAR>(c);
  if (upper) {
    CharUpperBuffW(&unit, 1);
  } else {
    CharLowerBuffW(&unit, 1);
  }
  return unit;
}

bool InRanges(const Range* begin, const Range* end, char32_t c) {
  for (const Range* r = begin; r != end; ++r) {
    if (c >= r->first && c <= r->last) return true;
  }
  return false;
}
#endif

}  // namespace

// `at` must be less than text.size(). The lead byte gives the length and the top bits, and each
// following byte adds six: ED 95 9C goes 0x0D, 0x355, 0xD55C.
TextChar NextChar(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // Its length of 1 makes the caller resume at the very next byte, so a broken sequence cannot
  // swallow a good character after it.
  const TextChar raw{kRawByteBase + lead, 1};
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t code;
  // C0 and C1 are left out because they could only spell ASCII in two bytes, so the check at the
  // end need not cover length 2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return raw;
  }
  // A sequence cut off by the end of the text comes out as raw bytes, one per call.
  if (text.size() - at < length) return raw;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return raw;
    code = code << 6 | (next & 0x3F);
  }
  // Refuses codes spelled longer than needed (E0 80 80 would be 0), surrogates (ED A0 80 is
  // 0xD800) and codes past the last one (F4 90 80 80 is 0x110000).
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return raw;
  }
  return {code, length};
}

// Returns nullopt for an unknown class name, whatever the character is.
std::optional<bool> InCharClass(std::string_view class_name, char32_t c) {
  bool known = false;
  // For a character past ASCII this call only checks the name. Its answer must not be used: U+00E9
  // masks to 0x69, the letter i.
  const bool ascii = InAsciiClass(class_name, static_cast<char>(c & 0x7F), known);
  if (!known) return std::nullopt;
  if (IsAscii(c)) return ascii;
  return InWideClass(class_name, c);
}

// Maps one character to one, and returns it unchanged where no mapping can be looked up.
char32_t LowerChar(char32_t c) {
  if (IsAscii(c)) return static_cast<char32_t>(ToAsciiLower(static_cast<char>(c)));
  if (c >= 0xD800 && c <= 0xDFFF) return c;
#ifdef _WIN32
  return WindowsCase(c, /*upper=*/false);
#else
  const locale_t locale = Utf8Locale();
  if (locale == nullptr) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
#endif
}

// As one character comes back, U+00DF cannot become the two letters SS.
char32_t UpperChar(char32_t c) {
  if (IsAscii(c)) return static_cast<char32_t>(ToAsciiUpper(static_cast<char>(c)));
  if (c >= 0xD800 && c <= 0xDFFF) return c;
#ifdef _WIN32
  return WindowsCase(c, /*upper=*/true);
#else
  const locale_t locale = Utf8Locale();
  if (locale == nullptr) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
#endif
}

// Control characters count as one cell, a tab included.
int CellWidth(char32_t c) {
  if (c < 0x20 || c == 0x7F) return 1;
  if (IsAscii(c)) return 1;
  if (c >= 0xD800 && c <= 0xDFFF) return 1;
#ifdef _WIN32
  // Zero width is looked up first, so it would win if a character were in both tables.
  if (InRanges(std::begin(kZeroWidth), std::end(kZeroWidth), c)) return 0;
  if (InRanges(std::begin(kWide), std::end(kWide), c)) return 2;
  return 1;
#else
  // wcwidth follows the thread's locale; the terminal's is taken to be UTF-8.
  const locale_t locale = Utf8Locale();
  if (locale == nullptr) return 1;
  // Changes the locale of this thread alone; it must be put back before returning, or the caller's
  // later locale-dependent calls would change.
  const locale_t previous = uselocale(locale);
  const int width = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  // wcwidth gives -1 for what it cannot print; counted as such, it would make a sum of widths
  // shrink.
  return width < 0 ? 1 : width;
#endif
}

// NextChar's length is at least 1, so the loop ends on any bytes. An e, a combining accent and
// "xy" add up as 1 + 0 + 1 + 1 = 3.
int TextWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    const TextChar c = NextChar(text, i);
    width += CellWidth(c.code);
    i += c.length;
  }
  return width;
}

}  // namespace quarlex
