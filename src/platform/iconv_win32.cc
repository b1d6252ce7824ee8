// iconv over the Windows code page conversions, one character at a time so
// that progress and errors are exact: a failed call leaves the pointers
// after the last character that converted.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "iconv.h"

namespace {

struct Converter {
  UINT from;
  UINT to;
};

// The code page named by `name`, or 0 when it is none that can be used.
UINT CodePageFor(std::string_view name) {
  if (name == "UTF-8" || name == "utf-8" || name == "UTF8" || name == "utf8") {
    return CP_UTF8;
  }
  if (name == "ACP" || name == "acp") return GetACP();
  if (name.size() > 2 && (name[0] == 'C' || name[0] == 'c') &&
      (name[1] == 'P' || name[1] == 'p')) {
    name.remove_prefix(2);
  }
  if (name.empty() || name.size() > 5) return 0;
  UINT number = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<UINT>(c - '0');
  }
  CPINFO info;
  if (number == CP_UTF8) return CP_UTF8;
  if (!IsValidCodePage(number) || !GetCPInfo(number, &info) ||
      info.MaxCharSize > 2) {
    return 0;
  }
  return number;
}

// Length in bytes of the character that starts `in` (at most `left`); 0 when
// the first byte cannot start one. May exceed `left` for a cut-off one.
size_t CharLength(UINT code_page, const unsigned char* in) {
  const unsigned char c = in[0];
  if (code_page == CP_UTF8) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
  }
  return IsDBCSLeadByteEx(code_page, c) ? 2 : 1;
}

}  // namespace

extern "C" iconv_t iconv_open(const char* tocode, const char* fromcode) {
  const UINT to = CodePageFor(tocode != nullptr ? tocode : "");
  const UINT from = CodePageFor(fromcode != nullptr ? fromcode : "");
  if (to == 0 || from == 0) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  return new Converter{from, to};
}

extern "C" int iconv_close(iconv_t cd) {
  delete static_cast<Converter*>(cd);
  return 0;
}

extern "C" size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft,
                        char** outbuf, size_t* outbytesleft) {
  // Neither direction keeps a shift state: resetting it is a no-op.
  if (inbuf == nullptr || *inbuf == nullptr) return 0;
  const Converter& conv = *static_cast<Converter*>(cd);
  size_t converted = 0;
  while (*inbytesleft > 0) {
    const auto* in = reinterpret_cast<const unsigned char*>(*inbuf);
    const size_t length = CharLength(conv.from, in);
    if (length == 0) {
      errno = EILSEQ;
      return static_cast<size_t>(-1);
    }
    if (length > *inbytesleft) {
      errno = EINVAL;
      return static_cast<size_t>(-1);
    }
    wchar_t wide[2];
    const int wide_length =
        MultiByteToWideChar(conv.from, MB_ERR_INVALID_CHARS, *inbuf,
                            static_cast<int>(length), wide, 2);
    if (wide_length <= 0) {
      errno = EILSEQ;
      return static_cast<size_t>(-1);
    }
    char out[8];
    BOOL used_default = FALSE;
    // Asking about default characters is refused for UTF-8, which has none.
    const int out_length = WideCharToMultiByte(
        conv.to, conv.to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS, wide,
        wide_length, out, sizeof out, nullptr,
        conv.to == CP_UTF8 ? nullptr : &used_default);
    if (out_length <= 0 || used_default) {
      errno = EILSEQ;
      return static_cast<size_t>(-1);
    }
    if (static_cast<size_t>(out_length) > *outbytesleft) {
      errno = E2BIG;
      return static_cast<size_t>(-1);
    }
    std::memcpy(*outbuf, out, static_cast<size_t>(out_length));
    *outbuf += out_length;
    *outbytesleft -= static_cast<size_t>(out_length);
    *inbuf += length;
    *inbytesleft -= length;
    ++converted;
  }
  (void)converted;
  return 0;
}
