#include "cli/pack_tree.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "unpack/entry_names.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;

class Iconv {
 public:
  explicit Iconv(iconv_t cd) : cd_(cd) {}
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// `text` in the converter's target encoding; false when a character has no
// form there.
bool Convert(iconv_t cd, const std::string& text, std::string& out) {
  out.assign(text.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(text.data());
  size_t src_left = text.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) {
    return false;
  }
  out.resize(out.size() - dst_left);
  return true;
}

// The file system's name as UTF-8, whatever the system's own encoding.
std::string Utf8(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

std::string KindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink:
      return "symbolic link, not followed";
    case fs::file_type::fifo:
      return "named pipe (FIFO)";
    case fs::file_type::socket:
      return "socket";
    case fs::file_type::block:
      return "block device";
    case fs::file_type::character:
      return "character device";
    default:
      return "neither a regular file nor a directory";
  }
}

struct Walker {
  iconv_t cd;
  const PackTreeOptions& options;
  PackPlan plan;
  bool stopped = false;  // keep_going said no

  bool Excluded(const std::string& shown) const {
    return std::any_of(
        options.excludes.begin(), options.excludes.end(),
        [&](const std::string& p) { return MatchesExclusion(p, shown); });
  }

  bool IsArchive(const fs::path& path) const {
    std::error_code error;
    return !options.archive.empty() && fs::equivalent(path, options.archive, error);
  }

  // The leaf's form in the code page, or the reason it has none.
  bool ConvertLeaf(const std::string& leaf, std::string& converted,
                   std::string& reason) const {
    if (leaf.find('\\') != std::string::npos) {
      reason = "the name holds '\\', which separates names in an archive "
               "(unpacking would split it); rename it";
      return false;
    }
    if (!Convert(cd, leaf, converted)) {
      reason = "the name has no form in code page " + options.code_page +
               " (choose another with --codepage)";
      return false;
    }
    if (converted.find_first_of("\\/") != std::string::npos) {
      reason = "in code page " + options.code_page +
               " the name holds a '\\' or '/' byte, which unpacking would "
               "take as a separator (choose another with --codepage)";
      return false;
    }
    return true;
  }

  void Walk(const fs::path& dir, const std::string& prefix,
            const std::string& shown_prefix) {
    std::error_code error;
    std::vector<std::pair<std::string, fs::directory_entry>> children;
    for (fs::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
      children.emplace_back(Utf8(it->path().filename()), *it);
    }
    if (error) {
      plan.refused.push_back({shown_prefix.empty() ? "." : shown_prefix,
                              "cannot list the directory: " + error.message()});
      return;
    }
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [leaf, child] : children) {
      if (stopped || (options.keep_going && !options.keep_going())) {
        stopped = true;
        return;
      }
      const std::string shown = shown_prefix + leaf;
      if (Excluded(shown)) {
        plan.excluded.push_back(shown);
        continue;
      }
      const fs::file_status status = child.symlink_status(error);
      if (error) {
        plan.refused.push_back({shown, "cannot inspect: " + error.message()});
        continue;
      }
      const bool is_dir = status.type() == fs::file_type::directory;
      if (!is_dir && status.type() != fs::file_type::regular) {
        plan.skipped.push_back({shown, KindOf(status.type())});
        continue;
      }
      if (prefix.empty() && EqualsIgnoringAsciiCase(leaf, "FS.log")) {
        plan.skipped.push_back(
            {shown, "the extraction log, which unpacking writes at the top "
                    "of the target"});
        continue;
      }
      if (!is_dir && IsArchive(child.path())) {
        plan.skipped.push_back({shown, "the archive being written"});
        continue;
      }
      std::string converted, reason;
      if (!ConvertLeaf(leaf, converted, reason)) {
        plan.refused.push_back({shown, reason});
        continue;
      }
      PackItem item;
      item.name = prefix + converted;
      item.shown = shown;
      item.path = child.path();
      item.directory = is_dir;
      if (item.name.size() > kMaxEntryNameLength) {
        plan.refused.push_back(
            {shown, "the name is " + std::to_string(item.name.size()) +
                        " bytes in code page " + options.code_page +
                        ", longer than the " +
                        std::to_string(kMaxEntryNameLength) +
                        " an entry can hold"});
        continue;
      }
      if (Status safe = CheckEntryName(item.name); !safe.ok()) {
        plan.refused.push_back({shown, "unpacking would refuse the name: " +
                                           safe.error().reason});
        continue;
      }
      if (is_dir) {
        plan.items.push_back(std::move(item));
        Walk(child.path(), prefix + converted + "\\", shown + "/");
      } else {
        item.size = static_cast<int64_t>(child.file_size(error));
        if (error) {
          plan.refused.push_back({shown, "cannot inspect: " + error.message()});
          continue;
        }
        plan.file_bytes += item.size;
        plan.items.push_back(std::move(item));
      }
    }
  }
};

// Matches `p` against all of `t`; `star_stops_at_slash` as a shell does for
// path names.
bool Match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    bool advanced = false;
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (c == '?' && t[ti] != '/') {
        ++pi, ++ti;
        advanced = true;
      } else if (c == '[') {
        // A set; a '[' without its ']' stands for itself.
        size_t j = pi + 1;
        bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
        if (negate) ++j;
        bool matched = false;
        bool closed = false;
        for (bool first = true; j < p.size(); first = false) {
          if (p[j] == ']' && !first) {
            closed = true;
            break;
          }
          char lo = p[j];
          if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
          char hi = lo;
          if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            hi = p[j + 2];
            if (hi == '\\' && j + 3 < p.size()) hi = p[++j + 2];
            j += 2;
          }
          const auto u = static_cast<unsigned char>(t[ti]);
          if (u >= static_cast<unsigned char>(lo) &&
              u <= static_cast<unsigned char>(hi)) {
            matched = true;
          }
          ++j;
        }
        if (closed) {
          if (matched != negate && t[ti] != '/') {
            pi = j + 1, ++ti;
            advanced = true;
          }
        } else if (t[ti] == '[') {
          ++pi, ++ti;
          advanced = true;
        }
      } else {
        char literal = c;
        size_t width = 1;
        if (c == '\\' && pi + 1 < p.size()) literal = p[pi + 1], width = 2;
        if (c != '?' && literal == t[ti]) {
          pi += width, ++ti;
          advanced = true;
        }
      }
    }
    if (advanced) continue;
    // Let the last star take one more character, unless that is a '/'.
    if (star_p == std::string_view::npos || t[star_t] == '/') return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view text) {
  return Match(pattern, text);
}

bool MatchesExclusion(std::string_view pattern, std::string_view shown) {
  while (pattern.size() > 1 && pattern.back() == '/') pattern.remove_suffix(1);
  if (!pattern.empty() && pattern.front() == '/') {
    return Match(pattern.substr(1), shown);
  }
  for (size_t at = 0;;) {
    if (Match(pattern, shown.substr(at))) return true;
    const size_t slash = shown.find('/', at);
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

int64_t SmallestEncoding(int64_t size) { return (size + 7) / 8; }

Result<PackPlan> PlanTree(const fs::path& root, const PackTreeOptions& options) {
  iconv_t cd = iconv_open(options.code_page.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error{"open code page", options.code_page,
                 "not known to this system's iconv"};
  }
  Iconv owner(cd);
  std::error_code error;
  fs::directory_iterator probe(root, error);
  if (error) return Error{"list directory", Utf8(root), error.message()};
  Walker walker{cd, options, {}};
  walker.Walk(root, "", "");
  if (walker.stopped) return Error{"pack", Utf8(root), "interrupted"};
  return std::move(walker.plan);
}

std::vector<PackOmission> CheckPlanLimits(const PackPlan& plan) {
  std::vector<PackOmission> refused;
  if (plan.items.size() > static_cast<size_t>(kMaxEntryCount)) {
    refused.push_back(
        {".", std::to_string(plan.items.size()) + " entries, more than the " +
                  std::to_string(kMaxEntryCount) +
                  " an archive can hold (leave some out with --exclude)"});
  }
  // One leading byte, the footer, every record and the least data possible.
  int64_t smallest = 1 + kFooterSize;
  for (const PackItem& item : plan.items) {
    smallest += kRecordFixedSize + static_cast<int64_t>(item.name.size());
    if (item.directory) continue;
    if (item.size > INT32_MAX) {
      refused.push_back({item.shown, std::to_string(item.size) +
                                         " bytes, more than an entry can "
                                         "hold (" +
                                         std::to_string(INT32_MAX) + ")"});
    }
    smallest += SmallestEncoding(item.size);
  }
  if (smallest >= kMaxArchiveSize) {
    refused.push_back(
        {".", "the archive would be at least " + std::to_string(smallest) +
                  " bytes even if every file compressed as far as the scheme "
                  "allows, and must stay below 2 GiB (" +
                  std::to_string(kMaxArchiveSize) + " bytes)"});
  }
  return refused;
}

Result<std::vector<WriterEntry>> CollectTree(const fs::path& root,
                                             std::string_view code_page,
                                             const fs::path& skip) {
  PackTreeOptions options;
  options.code_page = std::string(code_page);
  options.archive = skip;
  auto plan = PlanTree(root, options);
  if (!plan.ok()) return plan.error();
  if (!plan->refused.empty()) {
    return Error{"pack", plan->refused.front().shown,
                 plan->refused.front().reason};
  }
  std::vector<WriterEntry> entries;
  for (const PackItem& item : plan->items) {
    WriterEntry entry;
    entry.name = item.name;
    entry.kind = item.directory ? kEntryDirectory : kEntryFile;
    if (!item.directory) {
      std::ifstream in(item.path, std::ios::binary);
      if (!in) {
        return Error{"open for reading", item.path.string(), std::strerror(errno)};
      }
      entry.data.assign(std::istreambuf_iterator<char>(in), {});
      if (in.bad()) return Error{"read", item.path.string(), std::strerror(errno)};
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace quarlex
