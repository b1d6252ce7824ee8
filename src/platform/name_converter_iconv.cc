// Archive names to UTF-8 through iconv, and names being stored back.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/name_converter.h"

namespace quarlex {
namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Not safe for concurrent use: iconv descriptors carry state. `cd` reads
// the code page, `to_archive` writes it.
class IconvNameConverter : public NameConverter {
 public:
  IconvNameConverter(std::string code_page, iconv_t cd, iconv_t to_archive)
      : code_page_(std::move(code_page)), cd_(cd), to_archive_(to_archive) {}
  ~IconvNameConverter() override {
    iconv_close(cd_);
    iconv_close(to_archive_);
  }
  IconvNameConverter(const IconvNameConverter&) = delete;
  IconvNameConverter& operator=(const IconvNameConverter&) = delete;

  std::string ToSystem(std::string_view in) override { return Convert(in).text; }

  // Inexact when a byte was kept as "%XX": the name no longer says what
  // the stored bytes say.
  ConvertedName Convert(std::string_view in) override {
    if (IsAsciiText(in)) return {std::string(in), true};
    bool exact = true;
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
      exact = false;
      ++src;
      --src_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return {std::move(out), exact};
  }

  Result<std::string> ToArchive(std::string_view system_text) override {
    // A code page character takes at most four bytes, and a stateful one
    // its shift sequences besides.
    std::string out(system_text.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(system_text.data());
    size_t src_left = system_text.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    iconv(to_archive_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(to_archive_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) ||
        iconv(to_archive_, nullptr, nullptr, &dst, &dst_left) ==
            static_cast<size_t>(-1)) {
      return Error{"convert name", std::string(system_text),
                   "no form in code page " + code_page_};
    }
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  std::string code_page_;
  iconv_t cd_;
  iconv_t to_archive_;
};

Result<iconv_t> OpenIconv(const std::string& to, const std::string& from,
                          const std::string& code_page) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error{
        "open code page", code_page,
        errno == EINVAL ? "not known to this system's iconv" : std::strerror(errno)};
  }
  return cd;
}

}  // namespace

Result<std::unique_ptr<NameConverter>> NewNameConverter(std::string_view code_page) {
  const std::string name(code_page);
  auto from_archive = OpenIconv("UTF-8", name, name);
  if (!from_archive.ok()) return from_archive.error();
  auto to_archive = OpenIconv(name, "UTF-8", name);
  if (!to_archive.ok()) {
    iconv_close(*from_archive);
    return to_archive.error();
  }
  return std::unique_ptr<NameConverter>(
      new IconvNameConverter(name, *from_archive, *to_archive));
}

}  // namespace quarlex
