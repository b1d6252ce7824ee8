#include "unpack/file_plan.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "platform/host_paths.h"

namespace quarlex {
namespace {

struct AsciiFold {
  char32_t code_point;
  const char* ascii;
};

constexpr AsciiFold kAsciiFolds[] = {
#include "unpack/unicode_fold_table.inc"
};

// The code point of the UTF-8 sequence at `text[at]` and its length, or
// nullopt when the bytes there are not one.
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  char32_t cp;
  if (lead < 0x80) return std::pair<char32_t, size_t>(lead, 1);
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return std::nullopt;
  }
  return std::pair<char32_t, size_t>(cp, length);
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Combines a key with one more value (a 64-bit finaliser over both, so
// that keys of different kinds and parts rarely meet).
uint64_t Mix(uint64_t key, uint64_t value) {
  uint64_t h = key ^ (value + 0x9E3779B97F4A7C15ull + (key << 6) + (key >> 2));
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// A hash of FoldedPathKey(base) for a base name (no separators), without
// building the key for the common case of printable ASCII.
uint64_t HashFoldedBase(std::string_view base) {
  const bool ascii =
      !base.empty() && base != "." && std::all_of(base.begin(), base.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      });
  if (!ascii) return std::hash<std::string_view>{}(FoldedPathKey(base));
  char upper[256];
  if (base.size() > sizeof upper)
    return std::hash<std::string_view>{}(FoldedPathKey(base));
  for (size_t i = 0; i < base.size(); ++i) upper[i] = ToAsciiUpper(base[i]);
  return std::hash<std::string_view>{}(std::string_view(upper, base.size()));
}

// True when `base` may be, on this system or a case-folding one, the name
// of a temporary file that FileServices stages a replacement under
// (".quarlex-PID-N.tmp", of this process or another). Such a name is the
// target of the entry's own rename: were a replacement of another file
// staged under it at that moment, that staged copy would be renamed away.
bool MayBeStagingName(std::string_view base) {
  static constexpr std::string_view kPrefix = ".quarlex-", kSuffix = ".tmp";
  if (base.size() < kPrefix.size() + kSuffix.size()) return false;
  return EqualsIgnoringAsciiCase(base.substr(0, kPrefix.size()), kPrefix) &&
         EqualsIgnoringAsciiCase(base.substr(base.size() - kSuffix.size()), kSuffix);
}

// `path` (built by JoinEntryPath) as the path of the file it reaches: a
// name that ends in "." or a separator reaches its directory's own path,
// so that directory is keyed as a name in its parent.
std::string_view KeyedPath(std::string_view path) {
  while (!path.empty()) {
    if (path.back() == kHostSeparator) {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.back() == '.' &&
               path[path.size() - 2] == kHostSeparator) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  return path;
}

}  // namespace

std::string UnicodeFoldedKey(std::string_view path) {
  if (IsAscii(path)) return FoldedPathKey(path);
  // Code points, with each byte that is not UTF-8 kept as a lone surrogate
  // (which UTF-8 cannot hold) to be written back as it was.
  std::vector<char32_t> points;
  points.reserve(path.size());
  for (size_t at = 0; at < path.size();) {
    const auto decoded = DecodeUtf8(path, at);
    if (!decoded) {
      points.push_back(0xDC00 + static_cast<unsigned char>(path[at++]));
      continue;
    }
    points.push_back(decoded->first);
    at += decoded->second;
  }
  std::string spelled;
  spelled.reserve(path.size());
  for (size_t i = 0; i < points.size(); ++i) {
    char32_t cp = points[i];
    // Hangul jamo that make a syllable become it, as a precomposed
    // syllable is: a leading consonant and a vowel, and a final after them.
    if (cp >= 0x1100 && cp <= 0x1112 && i + 1 < points.size() &&
        points[i + 1] >= 0x1161 && points[i + 1] <= 0x1175) {
      cp = 0xAC00 + ((cp - 0x1100) * 21 + (points[i + 1] - 0x1161)) * 28;
      ++i;
    }
    if (cp >= 0xAC00 && cp <= 0xD7A3 && (cp - 0xAC00) % 28 == 0 &&
        i + 1 < points.size() && points[i + 1] >= 0x11A8 && points[i + 1] <= 0x11C2) {
      cp += points[i + 1] - 0x11A7;
      ++i;
    }
    if (cp >= 0xDC00 && cp <= 0xDCFF) {
      spelled.push_back(static_cast<char>(cp - 0xDC00));
      continue;
    }
    if (cp < 0x80) {
      spelled.push_back(static_cast<char>(cp));
      continue;
    }
    const auto* fold =
        std::lower_bound(std::begin(kAsciiFolds), std::end(kAsciiFolds), cp,
                         [](const AsciiFold& f, char32_t c) { return f.code_point < c; });
    if (fold != std::end(kAsciiFolds) && fold->code_point == cp) {
      spelled += fold->ascii;
    } else {
      AppendUtf8(spelled, cp);
    }
  }
  return FoldedPathKey(spelled);
}

bool IsFileJob(const ArchiveEntry& entry, std::string_view system_name,
               const EntrySelector& select) {
  return HasData(entry) && (!select || select(system_name));
}

std::vector<std::string> DirectoriesToInspect(std::span<const ArchiveEntry> entries,
                                              std::span<const std::string> system_names,
                                              std::string_view target, NameRules rules,
                                              const EntrySelector& select) {
  std::vector<std::string> directories;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < entries.size() && i < system_names.size(); ++i) {
    const std::string& name = system_names[i];
    if (!IsFileJob(entries[i], name, select)) continue;
    if (!CheckEntryName(name, rules).ok()) continue;
    const std::string path = JoinEntryPath(target, name);
    const std::string_view keyed = KeyedPath(path);
    std::string directory(keyed.substr(0, keyed.size() - BaseName(keyed).size()));
    if (seen.insert(directory).second) directories.push_back(std::move(directory));
  }
  return directories;
}

FilePlan PlanFileJobs(std::span<const ArchiveEntry> entries,
                      std::span<const std::string> system_names, std::string_view target,
                      const EntrySelector& select, const DirectoryIdentities& directories,
                      const BatchLimits& limits, bool ordered) {
  FilePlan plan;
  plan.job_of_entry.assign(entries.size(), kNoJob);
  plan.jobs.reserve(entries.size());
  // Keys are hashes: two jobs whose keys are equal are ordered, so a
  // collision only orders two jobs that need not be, never the reverse.
  // Each job's keys with its index; sorted, each job follows the one
  // before it under the same key.
  std::vector<std::pair<uint64_t, size_t>> keys;
  if (ordered) keys.reserve(2 * entries.size());
  // Per directory, the hashes of its identity and of its folded spelling;
  // a table lists a directory's files together, so the last one is kept at
  // hand.
  struct DirectoryKeys {
    uint64_t identity;
    uint64_t spelling;
    // The same by UnicodeFoldedKey; equal to the two above for a directory
    // spelled in ASCII.
    uint64_t unicode_identity;
    uint64_t unicode_spelling;
  };
  std::unordered_map<std::string, DirectoryKeys> directory_keys;
  std::string last_directory;
  DirectoryKeys last_keys{};
  bool have_last = false;
  const std::hash<std::string_view> hash;
  size_t barrier = kNoJob;  // the latest job whose name may be a temporary one
  for (size_t i = 0; i < entries.size() && i < system_names.size(); ++i) {
    const std::string& name = system_names[i];
    if (!IsFileJob(entries[i], name, select)) continue;
    FileJob job;
    job.entry = i;
    const size_t index = plan.jobs.size();
    if (!ordered) {
      plan.job_of_entry[i] = index;
      plan.jobs.push_back(std::move(job));
      continue;
    }
    job.path = JoinEntryPath(target, name);
    const std::string_view keyed = KeyedPath(job.path);
    const std::string_view base_name = BaseName(keyed);
    const std::string_view directory = keyed.substr(0, keyed.size() - base_name.size());
    if (!have_last || directory != last_directory) {
      auto [it, inserted] = directory_keys.try_emplace(std::string(directory));
      if (inserted) {
        const uint64_t spelling = hash(FoldedPathKey(directory));
        auto known = directories.find(directory);
        it->second.spelling = Mix(spelling, 1);
        it->second.identity = known == directories.end()
                                  ? it->second.spelling
                                  : Mix(Mix(known->second.device, 2), known->second.file);
        it->second.unicode_spelling = IsAscii(directory)
                                          ? it->second.spelling
                                          : Mix(hash(UnicodeFoldedKey(directory)), 1);
        it->second.unicode_identity = known == directories.end()
                                          ? it->second.unicode_spelling
                                          : it->second.identity;
      }
      last_directory = it->first;
      last_keys = it->second;
      have_last = true;
    }
    const uint64_t base = HashFoldedBase(base_name);
    const uint64_t identity = Mix(last_keys.identity, base);
    const uint64_t spelling = Mix(last_keys.spelling, base);
    // Ordered after the latest job of the same identity, and after the
    // latest of the same spelling too: some file systems (those that
    // number files by path, as FUSE does by default) give one directory
    // another identity under each spelling.
    auto after = [&job](size_t earlier) {
      if (job.previous == kNoJob || earlier > job.previous) job.previous = earlier;
    };
    keys.emplace_back(identity, index);
    if (spelling != identity) keys.emplace_back(spelling, index);
    // Names outside ASCII meet others by Unicode rules too: "ß.txt" the
    // "ss.txt" whose keys above are its keys by those rules.
    if (!IsAscii(base_name) || !IsAscii(directory)) {
      const uint64_t unicode_base =
          IsAscii(base_name) ? base
                             : std::hash<std::string_view>{}(UnicodeFoldedKey(base_name));
      const uint64_t unicode_identity = Mix(last_keys.unicode_identity, unicode_base);
      const uint64_t unicode_spelling = Mix(last_keys.unicode_spelling, unicode_base);
      if (unicode_identity != identity && unicode_identity != spelling) {
        keys.emplace_back(unicode_identity, index);
      }
      if (unicode_spelling != identity && unicode_spelling != spelling &&
          unicode_spelling != unicode_identity) {
        keys.emplace_back(unicode_spelling, index);
      }
    }
    // A name that may be a temporary one waits until every earlier job is
    // committed (commits go in table order), and every later job waits for
    // it: no replacement is staged while it is written or renamed.
    if (MayBeStagingName(BaseName(name))) {
      if (index > 0) after(index - 1);
      barrier = index;
    } else if (barrier != kNoJob) {
      after(barrier);
    }
    plan.job_of_entry[i] = index;
    plan.jobs.push_back(std::move(job));
  }
  std::sort(keys.begin(), keys.end());
  for (size_t k = 1; k < keys.size(); ++k) {
    const auto& [key, job] = keys[k];
    const auto& [earlier_key, earlier] = keys[k - 1];
    if (key != earlier_key || earlier == job) continue;
    size_t& previous = plan.jobs[job].previous;
    if (previous == kNoJob || earlier > previous) previous = earlier;
  }

  // Batches: consecutive jobs whose archive bytes, gaps included, fit one
  // read of at most max_span bytes.
  int64_t low = 0, high = 0;
  for (size_t j = 0; j < plan.jobs.size(); ++j) {
    const ArchiveEntry& entry = entries[plan.jobs[j].entry];
    const int64_t begin = entry.Offset;
    const int64_t end = begin + entry.CompressedSize;
    if (!plan.batches.empty()) {
      JobBatch& open = plan.batches.back();
      const int64_t new_low = std::min(low, begin), new_high = std::max(high, end);
      if (open.end_job - open.first_job < limits.max_jobs &&
          new_high - new_low <= limits.max_span) {
        open.end_job = j + 1;
        low = new_low;
        high = new_high;
        continue;
      }
    }
    plan.batches.push_back(JobBatch{j, j + 1});
    low = begin;
    high = end;
  }
  return plan;
}

}  // namespace quarlex
