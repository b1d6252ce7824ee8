// Characters of system text (UTF-8), for the pattern engine and the
// progress line: decoding that never fails, character classes, case folding
// and the cells a character takes on a terminal.
#ifndef QUARLEX_CLI_UNICODE_TEXT_H_
#define QUARLEX_CLI_UNICODE_TEXT_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarlex {

// One character of text and the bytes it took.
struct TextChar {
  char32_t code;
  size_t length;
};

// A byte that begins no well-formed UTF-8 sequence (a name the system keeps
// as bytes) stands for a character of its own, kRawByteBase + the byte. The
// value lies among the low surrogates, which well-formed UTF-8 never
// encodes, so such a byte equals only the same byte (as Python's
// "surrogateescape" takes it).
inline constexpr char32_t kRawByteBase = 0xDC00;

// The character that begins at text[at] (at < text.size()): the code point
// of a well-formed sequence (no overlong forms, surrogates or values past
// U+10FFFF), else one raw byte.
TextChar NextChar(std::string_view text, size_t at);

// The POSIX classes of "[[:alpha:]]": alpha, digit, alnum, upper, lower,
// space, blank, punct, xdigit, cntrl, print and graph, by Unicode's
// classification (so Hangul is alpha). nullopt for any other name.
std::optional<bool> InCharClass(std::string_view class_name, char32_t c);

// The lower-case form of c (Unicode's simple mapping), and the upper-case.
char32_t LowerChar(char32_t c);
char32_t UpperChar(char32_t c);

// Cells that c takes on a terminal: 2 for wide characters (Hangul, CJK,
// most emoji), 0 for combining marks and other zero-width characters, 1
// otherwise; a control character or a raw byte, which the terminal text is
// escaped to show, counts 1.
int CellWidth(char32_t c);

// Cells of all of `text`.
int TextWidth(std::string_view text);

}  // namespace quarlex

#endif  // QUARLEX_CLI_UNICODE_TEXT_H_
