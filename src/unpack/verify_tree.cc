#include "unpack/verify_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/decompress.h"
#include "archive/entry_stream.h"
#include "base/errors.h"
#include "unpack/ordered_work.h"
#include "unpack/verify_archive.h"

namespace quarlex {
namespace {

constexpr int kLastArchiveNumber = 899;
constexpr const char* kNumberedPrefixes[] = {"edata", "jdata", "gdata"};
constexpr size_t kCompareChunk = 64 * 1024;

struct Winner {
  size_t archive;
  size_t entry;
};

struct Table {
  std::unique_ptr<ReadableFile> file;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> names;
  // For each file entry that a run writes (a name and an entry unpack
  // accepts): the key of its path and the key's hash; empty otherwise.
  std::vector<std::string> keys;
  std::vector<size_t> hashes;
  std::vector<uint8_t> written;
  // 1 for the entries a run writes last at their paths.
  std::vector<uint8_t> wins;
};

// Compares the decoded `entry` with `path`; the difference, or nullopt.
// What one thread keeps from file to file.
struct Worker {
  EntryStream stream;
  std::vector<uint8_t> chunk;
};

Result<std::optional<TreeDifference>> Compare(const ReadableFile& archive,
                                              const ArchiveEntry& entry,
                                              const std::string& path,
                                              FileServices& files, Worker& worker) {
  TreeDifference difference;
  auto opened = files.OpenIfRegularFile(path);
  if (!opened.ok()) {
    // One file that cannot be opened (no permission, a looping link on the
    // way) is reported with the others, not the end of the comparison.
    difference.kind = TreeDifference::Kind::kUnchecked;
    difference.detail = "cannot open: " + opened.error().reason;
    return std::optional(difference);
  }
  if (*opened == nullptr) {
    // Only an empty path is missing; anything else there (which unpack
    // would replace) differs from the file.
    difference.kind = TreeDifference::Kind::kMissing;
    auto found = files.Inspect(path, /*follow_links=*/false);
    if (!found.ok()) {
      difference.kind = TreeDifference::Kind::kUnchecked;
      difference.detail = "cannot inspect: " + found.error().reason;
    } else if (found->has_value()) {
      difference.kind = TreeDifference::Kind::kDifferent;
      difference.detail = (*found)->kind == FileInfo::Kind::kDirectory
                              ? "a directory, not a file"
                              : "a link, a pipe or a device, not a file";
    }
    return std::optional(difference);
  }
  ReadableFile& file = **opened;
  difference.kind = TreeDifference::Kind::kDifferent;
  if (file.Length() != entry.Size) {
    difference.detail = "size " + std::to_string(file.Length()) + ", the archive's " +
                        std::to_string(entry.Size);
    return std::optional(difference);
  }
  // A sink failure with this reason marks the first differing piece; any
  // other failure is the archive's or the file's.
  static const std::string kDiffers = "differs";
  int64_t at = 0;
  std::optional<int64_t> first_difference;
  std::vector<uint8_t>& chunk = worker.chunk;
  Status streamed = CheckEntryBounds(entry, archive.Length());
  if (streamed.ok()) {
    streamed = worker.stream.Decode(
        archive, entry, [&](std::span<const uint8_t> piece) -> Status {
          chunk.resize(piece.size());
          QUARLEX_RETURN_IF_ERROR(file.ReadAt(at, chunk));
          if (std::memcmp(chunk.data(), piece.data(), piece.size()) != 0) {
            const auto first = std::mismatch(chunk.begin(), chunk.end(), piece.begin());
            first_difference = at + (first.first - chunk.begin());
            return Error{"compare", path, kDiffers};
          }
          at += static_cast<int64_t>(piece.size());
          return Status::Ok();
        });
  }
  if (first_difference) {
    // Counted from 1, as cmp counts.
    difference.detail =
        "content differs from byte " + std::to_string(*first_difference + 1);
    return std::optional(difference);
  }
  if (!streamed.ok()) {
    if (streamed.error().path == path) return streamed.error();
    difference.kind = TreeDifference::Kind::kUnchecked;
    difference.detail = "the archive's data does not decode: " + streamed.error().reason;
    return std::optional(difference);
  }
  return std::optional<TreeDifference>();
}

}  // namespace

Result<std::vector<std::string>> FindArchives(const std::string& directory,
                                              FileServices& files) {
  std::vector<std::string> found;
  auto probe = [&](const std::string& name) -> Status {
    auto exists = FileExists(files, directory + name);
    if (!exists.ok()) return exists.error();
    if (*exists) found.push_back(name);
    return Status::Ok();
  };
  QUARLEX_RETURN_IF_ERROR(probe("data.grf"));
  for (int n = 0; n <= kLastArchiveNumber; ++n) {
    char number[4];
    std::snprintf(number, sizeof number, "%03d", n);
    for (const char* prefix : kNumberedPrefixes) {
      QUARLEX_RETURN_IF_ERROR(probe(prefix + std::string(number) + ".grf"));
    }
  }
  return found;
}

Status StreamEntry(ReadableFile& archive, const ArchiveEntry& entry,
                   const std::function<Status(std::span<const uint8_t>)>& sink) {
  if (!HasData(entry)) return Status::Ok();
  QUARLEX_RETURN_IF_ERROR(CheckEntryBounds(entry, archive.Length()));
  EntryStream stream(EntryDecoder::kDefaultChunkSize, kCompareChunk);
  return stream.Decode(archive, entry, sink);
}

Result<TreeReport> VerifyTree(const std::string& directory, FileServices& files,
                              NameConverter* names, const VerifyTreeOptions& options) {
  TreeReport report;
  auto archives = FindArchives(directory, files);
  if (!archives.ok()) return archives.error();
  report.archives = std::move(*archives);

  const int threads = std::max(1, options.jobs);
  std::vector<Table> tables;
  std::vector<TreeDifference> refused;
  // The directories that unpacking the archives so far makes in an empty
  // directory.
  std::unordered_set<std::string> made_directories;
  // The archives are opened and their tables read side by side; the first
  // failure in probe order is the result, as if they had been read in turn.
  std::vector<Table> read(report.archives.size());
  std::vector<Status> read_failures(report.archives.size());
  ForEachRun(read.size(), 1, threads, [&](size_t begin, size_t end, int) {
    for (size_t a = begin; a < end; ++a) {
      auto file = files.OpenForReading(directory + report.archives[a]);
      if (!file.ok()) {
        read_failures[a] = file.error();
        continue;
      }
      read[a].file = std::move(*file);
      auto entries = ReadArchiveDirectory(
          *read[a].file, [] { return Status::Ok(); },
          [](int, const ArchiveEntry&) { return Status::Ok(); });
      if (!entries.ok()) {
        read_failures[a] = entries.error();
        continue;
      }
      read[a].entries = std::move(*entries);
    }
  });
  for (size_t a = 0; a < report.archives.size(); ++a) {
    if (!read_failures[a].ok()) return read_failures[a].error();
    Table table = std::move(read[a]);
    table.names.reserve(table.entries.size());
    for (const ArchiveEntry& e : table.entries) {
      table.names.push_back(names ? names->ToSystem(e.Name) : e.Name);
    }
    EntryNameChecks checks =
        CheckEntryNames(table.entries, table.names, options.rules, threads);
    const std::vector<std::optional<Error>> table_failures = TableFailures(
        table.entries, table.names, checks, options.rules, made_directories, threads);
    // The key of the file each accepted name reaches, as the checks made it.
    table.keys = std::move(checks.keys);
    table.hashes.resize(table.entries.size());
    table.written.resize(table.entries.size(), 0);
    table.wins.resize(table.entries.size(), 0);
    ForEachRun(table.keys.size(), 512, threads, [&](size_t begin, size_t end, int) {
      for (size_t i = begin; i < end; ++i) {
        if (checks.acceptable[i] && HasData(table.entries[i])) {
          table.hashes[i] = std::hash<std::string_view>{}(table.keys[i]);
        }
      }
    });
    for (size_t i = 0; i < table.entries.size(); ++i) {
      const ArchiveEntry& e = table.entries[i];
      if (!HasData(e)) continue;
      const std::string& name = table.names[i];
      if (checks.refused[i]) {
        refused.push_back({TreeDifference::Kind::kUnchecked, report.archives[a], name, "",
                           "unpack refuses the name: " + checks.refused[i]->reason});
        continue;
      }
      if (table_failures[i]) {
        // Unpacking fails on this entry, so what the tree holds there is
        // not the archive's to answer for.
        refused.push_back(
            {TreeDifference::Kind::kUnchecked, report.archives[a], name,
             JoinEntryPath(options.target_directory.value_or(directory), name),
             "unpack fails on it: " + table_failures[i]->reason});
        continue;
      }
      table.written[i] = 1;
    }
    tables.push_back(std::move(table));
  }

  // What a run writes last at each path wins it. The keys are parted by
  // their hash, so that all the entries of one path fall in one part and
  // each part is one thread's; a part frees its keys when it is done.
  const size_t parts = static_cast<size_t>(threads);
  ForEachRun(parts, 1, threads, [&](size_t begin, size_t end, int) {
    for (size_t part = begin; part < end; ++part) {
      std::unordered_map<std::string_view, Winner> last;
      for (size_t a = 0; a < tables.size(); ++a) {
        const Table& table = tables[a];
        for (size_t i = 0; i < table.entries.size(); ++i) {
          if (table.written[i] && table.hashes[i] % parts == part) {
            last.insert_or_assign(table.keys[i], Winner{a, i});
          }
        }
      }
      for (const auto& [key, winner] : last)
        tables[winner.archive].wins[winner.entry] = 1;
      last.clear();
      for (Table& table : tables) {
        for (size_t i = 0; i < table.entries.size(); ++i) {
          if (table.written[i] && table.hashes[i] % parts == part) {
            std::string().swap(table.keys[i]);
          }
        }
      }
    }
  });

  // Each archive's winners in its table order, all archives in turn.
  std::vector<std::vector<size_t>> order(tables.size());
  struct Job {
    size_t archive;
    size_t entry;
  };
  std::vector<Job> jobs;
  for (size_t a = 0; a < tables.size(); ++a) {
    for (size_t i = 0; i < tables[a].entries.size(); ++i) {
      if (tables[a].wins[i]) order[a].push_back(i);
    }
    for (size_t i : order[a]) jobs.push_back({a, i});
  }
  const std::string& target =
      options.target_directory ? *options.target_directory : directory;
  std::vector<Worker> workers(static_cast<size_t>(threads));
  using Outcome = Result<std::optional<TreeDifference>>;
  OrderedWork<Outcome> work(jobs.size(), threads, [&](size_t j, int w) -> Outcome {
    const Job& job = jobs[j];
    try {
      std::string path = JoinEntryPath(target, tables[job.archive].names[job.entry]);
      auto difference =
          Compare(*tables[job.archive].file, tables[job.archive].entries[job.entry], path,
                  files, workers[w]);
      if (difference.ok() && *difference) (*difference)->path = std::move(path);
      return difference;
    } catch (const std::bad_alloc&) {
      return OutOfMemoryError();
    }
  });
  size_t next = 0;
  for (size_t a = 0; a < tables.size(); ++a) {
    int64_t total = 0, done = 0;
    for (size_t i : order[a]) total += tables[a].entries[i].Size;
    for (size_t i : order[a]) {
      if (options.keep_going && !options.keep_going()) {
        report.stopped = true;
        return report;
      }
      const ArchiveEntry& entry = tables[a].entries[i];
      const std::string& name = tables[a].names[i];
      if (options.on_file) options.on_file(report.archives[a], name, done, total);
      auto difference = work.Take(next++);
      if (!difference.ok()) return difference.error();
      ++report.files_checked;
      done += entry.Size;
      if (*difference) {
        (*difference)->archive = report.archives[a];
        (*difference)->name = name;
        report.differences.push_back(std::move(**difference));
      }
    }
  }
  report.differences.insert(report.differences.end(), refused.begin(), refused.end());
  // The tables' texts are many small blocks: the threads free them.
  work.Stop();
  for (Table& table : tables) {
    ReleaseOnThreads(table.entries, threads);
    ReleaseOnThreads(table.names, threads);
  }
  return report;
}

}  // namespace quarlex
