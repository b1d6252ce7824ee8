#include "unpack/verify_archive.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>
#include <span>
#include <system_error>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "archive/decompress.h"
#include "archive/entry_stream.h"
#include "platform/worker_thread.h"
#include "unpack/ordered_work.h"
#include "unpack/run_checks.h"
#include "base/errors.h"

namespace quarlex {
namespace {

Status DecodeEntry(const ReadableFile& archive, const ArchiveEntry& entry,
                   EntryStream& stream) {
  QUARLEX_RETURN_IF_ERROR(CheckEntryBounds(entry, archive.Length()));
  try {
    return stream.Check(archive, entry);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

// A decode's outcome as the work ahead holds it until it is taken: null for
// success. Eight bytes a slot where a Status takes about a hundred, for the
// thousands of slots that are written ahead of the taker.
using Outcome = std::unique_ptr<Error>;

// The decodes run at most a whole table ahead of the taker: a slot costs
// about 32 bytes, 1 MiB for the largest table, and nothing the taker does
// before its first take (the plan, which takes milliseconds) leaves the
// threads waiting for room.
constexpr size_t kDecodeWindow = kMaxEntryCount;

Outcome Decode(const ReadableFile& archive, const ArchiveEntry& entry,
               EntryStream& stream) {
  Status decoded = DecodeEntry(archive, entry, stream);
  if (decoded.ok()) return nullptr;
  return std::make_unique<Error>(decoded.error());
}

Status ToStatus(Outcome outcome) {
  if (outcome == nullptr) return Status::Ok();
  return Status(std::move(*outcome));
}

// The parent of a PathKey ("a/b" for "a/b/c"), or empty at the top.
std::string_view ParentKey(std::string_view key) {
  const size_t cut = key.rfind('/');
  return cut == std::string_view::npos || cut == 0 ? std::string_view()
                                                   : key.substr(0, cut);
}

bool BecomesPath(const ArchiveEntry& entry) {
  return entry.Kind == kEntryDirectory || HasData(entry);
}

// CheckMergedNames of the whole table, on up to `threads` threads: the
// entries are parted by the hash of their system names (`hashes`), so that
// names that meet fall in one part, and each part finds its first merge.
// The first of those is the table's, which CheckMergedNames of the table
// up to it reports.
Status MergedNames(std::span<const ArchiveEntry> entries,
                   std::span<const std::string> names, std::span<const size_t> hashes,
                   NameRules rules, int threads) {
  if (rules != NameRules::kPosix) return Status::Ok();
  if (threads <= 1) return CheckMergedNames(entries, names, rules);
  const size_t parts = static_cast<size_t>(threads);
  // Each part's entries in table order, from one pass; within a part the
  // names are looked up by the hashes made already.
  std::vector<std::vector<size_t>> members(parts);
  for (std::vector<size_t>& m : members) m.reserve(entries.size() / parts + 16);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (BecomesPath(entries[i])) members[hashes[i] % parts].push_back(i);
  }
  struct ByHash {
    const size_t* hashes;
    size_t operator()(size_t i) const { return hashes[i]; }
  };
  struct ByName {
    const std::string* names;
    bool operator()(size_t a, size_t b) const { return names[a] == names[b]; }
  };
  std::vector<size_t> first_merge(parts, SIZE_MAX);
  ForEachRun(parts, 1, threads, [&](size_t begin, size_t end, int) {
    for (size_t part = begin; part < end; ++part) {
      // The first entry that reached each name of the part.
      std::unordered_set<size_t, ByHash, ByName> first(
          members[part].size(), ByHash{hashes.data()}, ByName{names.data()});
      for (size_t i : members[part]) {
        const auto [at, inserted] = first.insert(i);
        if (!inserted && entries[*at].Name != entries[i].Name) {
          first_merge[part] = i;
          break;
        }
      }
    }
  });
  const size_t merge = *std::min_element(first_merge.begin(), first_merge.end());
  if (merge == SIZE_MAX) return Status::Ok();
  return CheckMergedNames(entries.first(merge + 1), names.first(merge + 1), rules);
}

}  // namespace

void DecodeTurn::Give() {
  // Every Take gives its own turn: after the first, nothing is left to do.
  if (given()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    given_.store(true, std::memory_order_release);
  }
  given_cv_.notify_all();
}

void DecodeTurn::Await() {
  if (given()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  given_cv_.wait(lock, [this] { return given(); });
}

struct EarlyDecodes::Impl {
  Impl(const ReadableFile& archive, std::span<const ArchiveEntry> entries,
       int64_t max_decoded_bytes, int threads, std::shared_ptr<DecodeTurn> wait,
       std::shared_ptr<DecodeTurn> give)
      : wait_for(std::move(wait)),
        then_give(std::move(give)),
        pieces(Pieces(entries, max_decoded_bytes)),
        streams(static_cast<size_t>(threads)),
        work(
            pieces.size(), threads,
            [this, &archive, entries](size_t p, int worker) -> Outcome {
              if (wait_for != nullptr) wait_for->Await();
              // Pieces start in rising order: the last one started is the
              // last of all.
              if (p + 1 == pieces.size() && then_give != nullptr) then_give->Give();
              if (stopping.load(std::memory_order_relaxed)) return nullptr;
              return Decode(archive, entries[pieces[p]], streams[worker]);
            },
            kDecodeWindow) {}

  // Lets the workers waiting for their turn go on, to end.
  void Stop() {
    stopping.store(true, std::memory_order_relaxed);
    if (wait_for != nullptr) wait_for->Give();
    work.Stop();
  }

  // The file entries with data, in table order, up to the bound; `cut` is
  // the first table index not looked at.
  std::vector<size_t> Pieces(std::span<const ArchiveEntry> entries, int64_t bound) {
    std::vector<size_t> indices;
    indices.reserve(entries.size());
    int64_t sum = 0;
    cut = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!HasData(entries[i])) continue;
      if (bound > 0 && sum + entries[i].Size > bound) {
        cut = i;
        break;
      }
      sum += entries[i].Size;
      indices.push_back(i);
    }
    return indices;
  }

  const std::shared_ptr<DecodeTurn> wait_for;
  const std::shared_ptr<DecodeTurn> then_give;
  std::atomic<bool> stopping{false};  // the outcomes are no longer wanted
  size_t cut = 0;
  const std::vector<size_t> pieces;  // entry indices
  size_t next = 0;                   // the next piece to take or skip
  std::vector<EntryStream> streams;  // one a worker
  OrderedWork<Outcome> work;
};

EarlyDecodes::EarlyDecodes(const ReadableFile& archive,
                           std::span<const ArchiveEntry> entries,
                           int64_t max_decoded_bytes, int threads,
                           std::shared_ptr<DecodeTurn> wait_for,
                           std::shared_ptr<DecodeTurn> then_give)
    : then_give_(then_give) {
  if (threads > 1) {
    try {
      impl_ = std::make_unique<Impl>(archive, entries, max_decoded_bytes, threads,
                                     std::move(wait_for), std::move(then_give));
    } catch (const std::bad_alloc&) {
    }
    if (impl_ && (impl_->work.threads() == 0 || impl_->pieces.empty())) {
      impl_->Stop();
      impl_.reset();
    }
  }
  // Nothing decodes here: the next archive's turn has come.
  if (!impl_ && then_give_ != nullptr) then_give_->Give();
}

EarlyDecodes::~EarlyDecodes() { Stop(); }

bool EarlyDecodes::Covers(size_t entry) const { return impl_ && entry < impl_->cut; }

Status EarlyDecodes::Take(size_t entry) {
  Impl& s = *impl_;
  assert(Covers(entry));
  if (s.wait_for != nullptr) s.wait_for->Give();
  while (s.pieces[s.next] < entry) s.work.Skip(s.next++);
  return ToStatus(s.work.Take(s.next++));
}

void EarlyDecodes::Stop() {
  if (impl_) impl_->Stop();
  if (then_give_ != nullptr) then_give_->Give();
}

EntryNameChecks CheckEntryNames(std::span<const ArchiveEntry> entries,
                                std::span<const std::string> names, NameRules rules,
                                int threads) {
  EntryNameChecks checks;
  checks.refused.resize(entries.size());
  checks.keys.resize(entries.size());
  checks.acceptable.resize(entries.size(), 0);
  std::vector<size_t> hashes(rules == NameRules::kPosix ? entries.size() : 0);
  ForEachRun(entries.size(), 512, threads, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) {
      if (!BecomesPath(entries[i])) continue;
      if (!hashes.empty()) hashes[i] = std::hash<std::string_view>{}(names[i]);
      if (Status named = CheckEntryName(names[i], rules); !named.ok()) {
        checks.refused[i] = named.error();
        continue;
      }
      checks.keys[i] = PathKey(names[i], rules);
      checks.acceptable[i] = 1;
    }
  });
  checks.merged = MergedNames(entries, names, hashes, rules, threads);
  return checks;
}

std::vector<std::optional<Error>> TableFailures(
    const std::vector<ArchiveEntry>& entries, const std::vector<std::string>& names,
    NameRules rules, std::unordered_set<std::string>& made_directories) {
  return TableFailures(entries, names, CheckEntryNames(entries, names, rules), rules,
                       made_directories);
}

std::vector<std::optional<Error>> TableFailures(
    std::span<const ArchiveEntry> entries, std::span<const std::string> names,
    const EntryNameChecks& checks, NameRules rules,
    std::unordered_set<std::string>& made_directories, int threads) {
  std::vector<std::optional<Error>> failures(entries.size());
  // Whether each entry that becomes a path has a name the rules accept.
  const std::vector<uint8_t>& acceptable = checks.acceptable;
  // The directory pass makes every listed directory with its parents
  // before any file is written.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Kind != kEntryDirectory || !acceptable[i]) continue;
    std::string key = checks.keys[i];
    while (!key.empty() && made_directories.insert(key).second) {
      key = std::string(ParentKey(key));
    }
  }
  // The made directories are only looked up from here on.
  const std::unordered_set<std::string>& made = made_directories;
  ForEachRun(entries.size(), 1024, threads, [&](size_t begin, size_t end, int) {
    std::string parent_key;
    for (size_t i = begin; i < end; ++i) {
      if (!HasData(entries[i]) || !acceptable[i]) continue;
      const std::string_view parent = ParentKey(checks.keys[i]);
      parent_key.assign(parent);
      if (!parent.empty() && !made.count(parent_key)) {
        // The directory as the name spells it.
        const std::string& name = names[i];
        size_t cut = name.size();
        while (cut > 0 && !IsEntryNameSeparator(name[cut - 1], rules)) --cut;
        while (cut > 0 && IsEntryNameSeparator(name[cut - 1], rules)) --cut;
        failures[i] =
            Error{"check entry name", name,
                  "no directory entry makes its directory '" + name.substr(0, cut) +
                      "': unpacking into an empty directory fails here"};
      }
    }
  });
  // The first merge: the shortest prefix of the table that holds one ends
  // at the entry that completes it.
  if (!checks.merged.ok()) {
    size_t low = 1, high = entries.size();  // the prefix of `high` fails
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (CheckMergedNames(entries.first(mid), names.first(mid), rules).ok()) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    const Status merged = CheckMergedNames(entries.first(high), names.first(high), rules);
    Error error = merged.error();
    error.reason += "; unpack refuses the archive";
    // Both entries: the one that completes the merge, and the first entry
    // that reached the path with another stored name.
    const size_t second = high - 1;
    for (size_t j = 0; j < second; ++j) {
      if ((entries[j].Kind == kEntryDirectory || HasData(entries[j])) &&
          names[j] == names[second] && entries[j].Name != entries[second].Name) {
        if (!failures[j]) failures[j] = error;
        break;
      }
    }
    failures[second] = std::move(error);
  }
  return failures;
}

int CountOverlappingEntries(std::span<const ArchiveEntry> entries) {
  struct Region {
    int64_t begin, end;
  };
  std::vector<Region> regions;
  for (const ArchiveEntry& e : entries) {
    if (HasData(e)) regions.push_back({e.Offset, int64_t{e.Offset} + e.CompressedSize});
  }
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
    return std::tie(a.begin, a.end) < std::tie(b.begin, b.end);
  });
  // A region overlaps another when it begins before the furthest end seen so
  // far; the region that reached that end overlaps it too.
  std::vector<bool> overlaps(regions.size(), false);
  int64_t furthest_end = INT64_MIN;
  size_t furthest = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i > 0 && regions[i].begin < furthest_end) {
      overlaps[i] = true;
      overlaps[furthest] = true;
    }
    if (regions[i].end > furthest_end) {
      furthest_end = regions[i].end;
      furthest = i;
    }
  }
  return static_cast<int>(std::count(overlaps.begin(), overlaps.end(), true));
}

Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   const VerifyOptions& options) {
  auto entries = ReadArchiveDirectory(
      archive, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  if (!entries.ok()) return entries.error();
  std::vector<std::string> system_names;
  system_names.reserve(entries->size());
  for (const ArchiveEntry& e : *entries) {
    system_names.push_back(names ? names->ToSystem(e.Name) : e.Name);
  }
  return VerifyArchive(archive, *entries, system_names, options);
}

TableChecks CheckTable(std::span<const ArchiveEntry> entries,
                       std::span<const std::string> names, NameRules rules, int threads) {
  TableChecks checks;
  // The overlap count is a sort on one thread: where a thread can be had
  // it runs beside the names' checks, and is made again here if it failed
  // there, so that what it throws is thrown as on one thread.
  bool counted = false;
  std::optional<WorkerThread> counting;
  if (threads > 1) {
    try {
      counting.emplace([&] {
        try {
          checks.overlapping_entries = CountOverlappingEntries(entries);
          counted = true;
        } catch (const std::bad_alloc&) {
        }
      });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  checks.names = CheckEntryNames(entries, names, rules, threads);
  if (counting) counting->join();
  if (!counted) checks.overlapping_entries = CountOverlappingEntries(entries);
  return checks;
}

VerifyReport VerifyArchive(const ReadableFile& archive,
                           std::span<const ArchiveEntry> entries,
                           std::span<const std::string> system_names,
                           const VerifyOptions& options) {
  return VerifyArchive(
      archive, entries, system_names, options,
      CheckTable(entries, system_names, options.rules, std::max(1, options.jobs)));
}

VerifyReport VerifyArchive(const ReadableFile& archive,
                           std::span<const ArchiveEntry> entries,
                           std::span<const std::string> system_names,
                           const VerifyOptions& options, TableChecks table_checks) {
  VerifyReport report;
  report.entries = static_cast<int>(entries.size());
  for (const ArchiveEntry& e : entries) {
    if (e.Kind == kEntryDirectory) ++report.directories;
    if (e.Kind != kEntryFile) continue;
    ++report.files;
    report.total_size += e.Size;
    report.total_compressed += e.CompressedSize;
    if (!HasData(e)) ++report.empty_files;
  }
  report.overlapping_entries = table_checks.overlapping_entries;

  const int threads = std::max(1, options.jobs);
  EntryNameChecks& checks = table_checks.names;
  std::unordered_set<std::string> own_directories;
  const std::vector<std::optional<Error>> table_failures = TableFailures(
      entries, system_names, checks, options.rules,
      options.made_directories ? *options.made_directories : own_directories, threads);
  ReleaseOnThreads(checks.keys, threads);

  // What each entry comes to, in table order: its own failure, or a decode
  // (the first of its region; later ones share its outcome). The decodes
  // that the bound allows are known before any is made, as the bound
  // counts every decode whatever its outcome.
  struct Step {
    size_t entry;
    const Error* named = nullptr;  // the name's or the table's failure
    size_t decode = SIZE_MAX;      // index into `decodes`, if decoded
  };
  std::vector<Step> steps;
  steps.reserve(entries.size());
  std::vector<size_t> decodes;  // entry indices
  decodes.reserve(entries.size());
  // Only entries whose regions overlap can share one, so without overlaps
  // no region needs looking up.
  struct RegionHash {
    size_t operator()(const std::tuple<int32_t, int32_t, int32_t>& r) const {
      const uint64_t a = (uint64_t{static_cast<uint32_t>(std::get<0>(r))} << 32) |
                         static_cast<uint32_t>(std::get<1>(r));
      return std::hash<uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^
                                   static_cast<uint32_t>(std::get<2>(r)));
    }
  };
  std::unordered_map<std::tuple<int32_t, int32_t, int32_t>, size_t, RegionHash>
      decode_of_region;
  const bool shared_regions = report.overlapping_entries > 0;
  int64_t planned_bytes = 0;
  bool bound_reached = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& entry = entries[i];
    const bool has_data = HasData(entry);
    if (!has_data && entry.Kind != kEntryDirectory) continue;
    Step step{i};
    if (checks.refused[i]) {
      step.named = &*checks.refused[i];
    } else if (table_failures[i]) {
      step.named = &*table_failures[i];
    }
    if (step.named == nullptr && has_data) {
      const auto key = std::make_tuple(entry.Offset, entry.CompressedSize, entry.Size);
      auto known = shared_regions ? decode_of_region.find(key) : decode_of_region.end();
      if (known != decode_of_region.end()) {
        step.decode = known->second;
      } else {
        if (options.max_decoded_bytes > 0 &&
            planned_bytes + entry.Size > options.max_decoded_bytes) {
          bound_reached = true;
          steps.push_back(step);
          break;
        }
        planned_bytes += entry.Size;
        step.decode = decodes.size();
        if (shared_regions) decode_of_region.emplace(key, decodes.size());
        decodes.push_back(i);
      }
    }
    steps.push_back(step);
  }

  // Decodes started early are used where they hold every planned one.
  EarlyDecodes* early = options.early_decodes;
  if (early != nullptr && (decodes.empty() || !early->Covers(decodes.back()))) {
    early->Stop();
    early = nullptr;
  }
  std::vector<EntryStream> streams(early ? 0 : static_cast<size_t>(threads));
  OrderedWork<Outcome> work(
      early ? 0 : decodes.size(), threads,
      [&](size_t d, int worker) {
        return Decode(archive, entries[decodes[d]], streams[worker]);
      },
      kDecodeWindow);
  // The outcomes of the decodes taken so far; the few that fail are kept,
  // as later entries of the same region share them.
  size_t taken = 0;
  std::unordered_map<size_t, Error> failed_decodes;
  const Status ok = Status::Ok();
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    const ArchiveEntry& entry = entries[step.entry];
    if (options.keep_going && !options.keep_going()) {
      report.stopped = true;
      break;
    }
    if (bound_reached && k + 1 == steps.size()) {
      report.reached_bound = true;
      break;
    }
    const Error* failure = step.named;
    if (step.decode != SIZE_MAX) {
      if (step.decode == taken) {
        Status decoded =
            early ? early->Take(decodes[step.decode]) : ToStatus(work.Take(step.decode));
        ++taken;
        report.decoded_bytes += entry.Size;
        if (!decoded.ok()) failed_decodes.emplace(step.decode, decoded.error());
      }
      if (!failed_decodes.empty()) {
        auto failed = failed_decodes.find(step.decode);
        if (failed != failed_decodes.end()) failure = &failed->second;
      }
      ++report.files_checked;
      if (failure == nullptr) ++report.files_decoded;
    }
    const std::string& name = system_names[step.entry];
    if (failure != nullptr) {
      report.problems.push_back({static_cast<int>(step.entry), name, *failure});
    }
    if (options.on_checked) {
      options.on_checked(static_cast<int>(step.entry), name, entry,
                         failure == nullptr ? ok : Status(*failure));
    }
  }
  if (early != nullptr) early->Stop();
  return report;
}

Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   NameRules rules) {
  VerifyOptions options;
  options.rules = rules;
  return VerifyArchive(archive, names, options);
}

}  // namespace quarlex
