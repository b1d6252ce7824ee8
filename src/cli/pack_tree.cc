#include "cli/pack_tree.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "archive/archive_directory.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;

class Iconv {
 public:
  explicit Iconv(iconv_t cd) : cd_(cd) {}
  ~Iconv() { iconv_close(cd_); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

Result<std::string> Convert(iconv_t cd, const std::string& text) {
  std::string out(text.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(text.data());
  size_t src_left = text.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) {
    return Error{"convert name", text, std::strerror(errno)};
  }
  out.resize(out.size() - dst_left);
  return out;
}

// The file system's name as UTF-8, whatever the system's own encoding.
std::string Utf8(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

Result<std::vector<uint8_t>> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error{"open for reading", path.string(), std::strerror(errno)};
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Error{"read", path.string(), std::strerror(errno)};
  return data;
}

struct Walker {
  iconv_t cd;
  fs::path skip;
  std::vector<WriterEntry> entries;

  Status Walk(const fs::path& dir, const std::string& prefix) {
    std::error_code error;
    std::vector<fs::directory_entry> children;
    for (fs::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
      children.push_back(*it);
    }
    if (error) return Error{"list directory", dir.string(), error.message()};
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& child : children) {
      if (child.is_symlink(error)) continue;
      const bool is_dir = child.is_directory(error);
      const bool is_file = !is_dir && child.is_regular_file(error);
      if (!is_dir && !is_file) continue;
      if (!skip.empty() && fs::equivalent(child.path(), skip, error)) continue;
      const std::string leaf = Utf8(child.path().filename());
      auto name = Convert(cd, prefix + leaf);
      if (!name.ok()) return name.error();
      WriterEntry entry;
      entry.name = *name;
      if (is_dir) {
        entry.kind = kEntryDirectory;
        entries.push_back(std::move(entry));
        QUARLEX_RETURN_IF_ERROR(Walk(child.path(), prefix + leaf + "\\"));
      } else {
        auto data = ReadWhole(child.path());
        if (!data.ok()) return data.error();
        entry.kind = kEntryFile;
        entry.data = std::move(*data);
        entries.push_back(std::move(entry));
      }
    }
    return Status::Ok();
  }
};

}  // namespace

Result<std::vector<WriterEntry>> CollectTree(const fs::path& root,
                                             std::string_view code_page,
                                             const fs::path& skip) {
  const std::string to(code_page);
  iconv_t cd = iconv_open(to.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error{"open code page", to, "not known to this system's iconv"};
  }
  Iconv owner(cd);
  Walker walker{cd, skip, {}};
  QUARLEX_RETURN_IF_ERROR(walker.Walk(root, ""));
  return std::move(walker.entries);
}

}  // namespace quarlex
