// Checks an archive without writing anything: reads its table and decodes
// every file entry in memory, as an unpacking run would.
//
// The format stores no checksums, so a clean check proves only that every
// entry decodes to exactly its stated size and that unpacking would accept
// every name; a byte changed inside an entry's data may still decode.
#ifndef QUARLEX_UNPACK_VERIFY_ARCHIVE_H_
#define QUARLEX_UNPACK_VERIFY_ARCHIVE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/entry_names.h"

namespace quarlex {

struct EntryProblem {
  int index;         // in the table
  std::string name;  // system text
  Error error;
};

struct VerifyReport {
  int entries = 0;               // in the table
  int files = 0;                 // file entries
  int directories = 0;           // directory entries
  int empty_files = 0;           // file entries without data (never decoded)
  int files_decoded = 0;         // file entries with data, decoded whole
  int files_checked = 0;         // file entries with data that were looked at
  int64_t total_size = 0;        // Size summed over file entries: what unpacking
                                 // would write
  int64_t total_compressed = 0;  // CompressedSize summed over file entries
  // File entries with data whose stored region overlaps another entry's.
  // Archives may share data on purpose; such entries are still checked.
  int overlapping_entries = 0;
  // Bytes actually decoded: entries that share one region exactly (same
  // offset and sizes) are decoded once.
  int64_t decoded_bytes = 0;
  // The check stopped before the end: at the bound on decoded bytes, or
  // because keep_going said so. What was checked up to there is reported.
  bool reached_bound = false;
  bool stopped = false;
  std::vector<EntryProblem> problems;

  bool ok() const { return problems.empty() && !reached_bound && !stopped; }
};

class EarlyDecodes;

struct VerifyOptions {
  NameRules rules = kHostNameRules;
  // Stops before an entry whose decoding would take the decoded bytes past
  // this; 0 is no bound.
  int64_t max_decoded_bytes = 0;
  // Called for each directory entry and each file entry with data once it
  // has been checked, with its name in system text (valid until
  // VerifyArchive returns) and the outcome.
  std::function<void(int index, const std::string& name, const ArchiveEntry& entry,
                     const Status& outcome)>
      on_checked;
  // Asked before each entry; false stops the check (report.stopped).
  std::function<bool()> keep_going;
  // Threads that decode at once, and that check the names first. The
  // report, the order and arguments of the calls above and the bound's
  // accounting are the same with any number: entries are decoded ahead on
  // the threads, but each outcome is taken, counted and reported in table
  // order on the calling thread. Memory: one EntryStream (about 0.5 MiB) a
  // thread, and a slot for each entry's outcome decoded ahead (about 32
  // bytes; 1 MiB for the largest table).
  int jobs = 1;
  // The directories that earlier archives unpacked into the same target
  // make (TableFailures' keys), gaining this archive's; null: none.
  std::unordered_set<std::string>* made_directories = nullptr;
  // Decodes started on the same archive and entries before the check
  // (null: none). Where they cover every decode the check plans, their
  // outcomes are taken instead of decoding again; otherwise they are stopped
  // and the check decodes as without them. Either way the report and the
  // calls are the same.
  EarlyDecodes* early_decodes = nullptr;
};

// Decodes of a table's entries started as soon as the table is read, while
// its names are still being converted and checked: every file entry with
// data, in table order, up to the first whose size would take their sum
// past `max_decoded_bytes` (0: no bound), on `threads` threads. The check
// decodes a subset of those (names it refuses and shared regions are not
// decoded, so its sum of sizes never runs ahead of this one's), and taking
// an outcome from here is taking the same outcome: a decode depends on the
// entry and the archive's bytes only. Pieces the check does not need are
// waited for and dropped. Memory and threads as VerifyOptions::jobs says,
// beside the check's own until it starts. With one thread, or where no
// thread can be started, nothing is decoded early and the check decodes as
// without it. `archive` and `entries` must outlive it, unmoved in memory.
//
// For archives checked in turn, each one's decodes may wait for their turn
// (`wait_for`, null: none) and give the next archive its turn (`then_give`)
// once every piece has been started, or when stopped or destroyed, or at
// once when there is nothing to decode: so that the next table's decodes
// start as this one's end, and no more than `threads` decode at once. A
// Take gives the decodes their own turn, should it not have come.
class DecodeTurn {
 public:
  void Give();
  void Await();
  bool given() const { return given_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> given_{false};
  std::mutex mutex_;
  std::condition_variable given_cv_;
};

class EarlyDecodes {
 public:
  EarlyDecodes(const ReadableFile& archive, std::span<const ArchiveEntry> entries,
               int64_t max_decoded_bytes, int threads,
               std::shared_ptr<DecodeTurn> wait_for = nullptr,
               std::shared_ptr<DecodeTurn> then_give = nullptr);
  ~EarlyDecodes();
  EarlyDecodes(const EarlyDecodes&) = delete;
  EarlyDecodes& operator=(const EarlyDecodes&) = delete;

  // Whether threads decode, and every file entry with data up to table
  // index `entry` is among the pieces.
  bool Covers(size_t entry) const;
  // The outcome of decoding entry `entry`, a file entry with data that
  // Covers; entries are taken in rising order, each once.
  Status Take(size_t entry);
  // Lets the decodes running end, starts no more and joins the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<DecodeTurn> then_give_;
};

// Every directory entry and every file entry with data is checked as
// UnpackArchive would before using it: a name it would refuse under
// `options.rules`, data outside the archive, data that does not decode to
// its size, and what makes a run into an empty directory fail on the whole
// table (TableFailures). A table that cannot be read is the Result's error. `names` may
// be null (names kept as stored).
Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   const VerifyOptions& options);
Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   NameRules rules = kHostNameRules);
// The same check of `archive`'s table as read already: `entries`, and
// `system_names` parallel to it (each entry's name in system text), for a
// caller that reads the table itself (for its progress total, for the
// conversion's warnings) so that it is read once.
VerifyReport VerifyArchive(const ReadableFile& archive,
                           std::span<const ArchiveEntry> entries,
                           std::span<const std::string> system_names,
                           const VerifyOptions& options);

struct TableChecks;
// The same, with `checks` made already: CheckTable of the same entries,
// system names and options.rules.
VerifyReport VerifyArchive(const ReadableFile& archive,
                           std::span<const ArchiveEntry> entries,
                           std::span<const std::string> system_names,
                           const VerifyOptions& options, TableChecks checks);

// What each entry's own name comes to under `rules`, for the entries that
// become paths (directory entries, file entries with data): the failure of
// CheckEntryName, or, for a name it accepts, its PathKey. Other entries
// have neither. With CheckMergedNames of the whole table. Worked out on up
// to `threads` threads: each name's check is its own, and the merge check
// parts the names by their hash.
struct EntryNameChecks {
  std::vector<std::optional<Error>> refused;  // parallel to the entries
  std::vector<std::string> keys;              // parallel; empty when refused
  std::vector<uint8_t> acceptable;            // parallel: 1 for a path whose
                                              // name is accepted
  Status merged;                              // CheckMergedNames

  size_t size() const { return acceptable.size(); }
};
EntryNameChecks CheckEntryNames(std::span<const ArchiveEntry> entries,
                                std::span<const std::string> names, NameRules rules,
                                int threads = 1);

// Why unpacking `entries` (`names` parallel, in system text) into a
// directory that holds only `made_directories` would fail on an entry
// beyond the entry's own name; nullopt for an entry it would not fail on.
// Two kinds of entry fail:
//  - a file entry with data whose directory no directory entry makes: the
//    directory pass makes only the directories that the table lists (with
//    their parents), so creating the file there fails;
//  - under NameRules::kPosix, the two entries of the first pair of distinct
//    stored names that become one path (CheckMergedNames): the run refuses
//    the archive.
// Keys are PathKey(name, rules). `made_directories` gains the directories
// that the table's directory entries with acceptable names make, so that a
// caller going through a client's archives in order passes it on.
std::vector<std::optional<Error>> TableFailures(
    const std::vector<ArchiveEntry>& entries, const std::vector<std::string>& names,
    NameRules rules, std::unordered_set<std::string>& made_directories);
// The same, from the names' checks made already (CheckEntryNames of the
// same entries, names and rules), the entries' parents looked up on up to
// `threads` threads.
std::vector<std::optional<Error>> TableFailures(
    std::span<const ArchiveEntry> entries, std::span<const std::string> names,
    const EntryNameChecks& checks, NameRules rules,
    std::unordered_set<std::string>& made_directories, int threads = 1);

// How many of `entries`' file entries with data have a stored region
// (Offset, CompressedSize bytes) that overlaps another such entry's.
int CountOverlappingEntries(std::span<const ArchiveEntry> entries);

// The checks of one table that need nothing from the archives before it,
// so that a caller going through a client's archives can make the next
// archive's while this one is decoded.
struct TableChecks {
  EntryNameChecks names;  // CheckEntryNames
  int overlapping_entries = 0;
};
TableChecks CheckTable(std::span<const ArchiveEntry> entries,
                       std::span<const std::string> names, NameRules rules,
                       int threads = 1);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_VERIFY_ARCHIVE_H_
