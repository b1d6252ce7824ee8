/*
 * Turns text into a form that a terminal prints without acting on it. EscapeForTerminal walks the
 * text one UTF-8 sequence at a time and either copies the sequence or writes it as an escape; the
 * sequence's length decides how far the walk moves on. DisplayName turns the separators first and
 * escapes second.
 */
#include "cli/terminal_text.h"

#include <algorithm>
#include <cstdint>

#include "cli/unicode_text.h"

namespace quarlex {
namespace {

// Two bits, then three, then three: 0x9B gives 2, 3, 3 and is written "\233". The fixed three
// digits keep a digit that follows from being read as part of the escape.
void AppendOctal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t SequenceLength(std::string_view text) {
  const TextChar c = NextChar(text, 0);
  // NextChar gives a byte outside UTF-8 a code offset by kRawByteBase, which tells it from a real
  // character of length 1.
  const bool raw = c.code >= kRawByteBase + 0x80 && c.code <= kRawByteBase + 0xFF;
  return raw ? 0 : c.length;
}

}  // namespace

std::string EscapeForTerminal(std::string_view text, Backslash backslash) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = SequenceLength(text.substr(i));
    // Moves on by a single byte, so that the next byte is judged afresh as a possible start.
    if (length == 0) {
      AppendOctal(out, byte);
      ++i;
      continue;
    }
    if (byte == '\\' && backslash == Backslash::kEscape) {
      out += "\\\\";
    } else if (length == 1 && (byte < 0x20 || byte == 0x7F)) {
      switch (byte) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          AppendOctal(out, byte);
      }
    } else if (length == 2 && byte == 0xC2 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      AppendOctal(out, byte);  // a C1 control: 0x9B alone starts a sequence
      AppendOctal(out, static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string WithHostSeparators(std::string_view name) {
  std::string path(name);
#ifndef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  return path;
}

std::string DisplayName(std::string_view name) {
  return EscapeForTerminal(WithHostSeparators(name));
}

}  // namespace quarlex
