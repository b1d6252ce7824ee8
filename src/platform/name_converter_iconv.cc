// Archive names to UTF-8 through iconv.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/name_converter.h"

namespace quarlex {
namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Not safe for concurrent use: iconv descriptors carry state.
class IconvNameConverter : public NameConverter {
 public:
  explicit IconvNameConverter(iconv_t cd) : cd_(cd) {}
  ~IconvNameConverter() override { iconv_close(cd_); }

  std::string ToSystem(std::string_view in) override {
    if (IsAscii(in)) return std::string(in);
    std::string out;
    out.reserve(in.size() * 2);
    char chunk[256];
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (src_left > 0) {
      char* dst = chunk;
      size_t dst_left = sizeof chunk;
      size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
      out.append(chunk, static_cast<size_t>(dst - chunk));
      if (rc != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // EILSEQ (not valid in the code page) or EINVAL (cut off at the end):
      // keep the byte visibly instead of losing it, and resynchronise after.
      AppendEscaped(out, static_cast<unsigned char>(*src));
      ++src;
      --src_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

Result<std::unique_ptr<NameConverter>> NewNameConverter(
    std::string_view code_page) {
  const std::string from(code_page);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error{"open code page", from,
                 errno == EINVAL ? "not known to this system's iconv"
                                 : std::strerror(errno)};
  }
  return std::unique_ptr<NameConverter>(new IconvNameConverter(cd));
}

}  // namespace quarlex
