// The file pass's plan: which file entries become jobs, where each one's file
// goes, and which jobs must not be in flight at once.
//
// Planning is pure: it reads the table, the names in system text, the target
// directory and what the directory pass left (the directories' identities)
// and touches nothing. The pass on many threads runs the jobs in any order
// the plan allows and still ends as one thread would.
#ifndef QUARLEX_UNPACK_FILE_PLAN_H_
#define QUARLEX_UNPACK_FILE_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_directory.h"
#include "platform/file_services.h"
#include "unpack/entry_names.h"

namespace quarlex {

inline constexpr size_t kNoJob = SIZE_MAX;

// One file entry with data that the run writes.
struct FileJob {
  size_t entry = 0;  // index in the table
  // JoinEntryPath(target, name); empty in a plan that is not ordered,
  // whose pass builds each path when its entry's turn comes.
  std::string path;
  // The latest earlier job that may reach the same file, or kNoJob: one with
  // the same identity (its directory's identity, or spelling when that does
  // not exist, and its base name with case folded) or the same spelling
  // (case folded). A job may start only once that one is committed.
  size_t previous = kNoJob;
};

// Consecutive jobs one worker takes at once, their archive bytes read
// together when they lie close.
struct JobBatch {
  size_t first_job = 0;
  size_t end_job = 0;
};

struct FilePlan {
  std::vector<FileJob> jobs;  // in table order
  // Per table entry: its job, or kNoJob for directories, file entries
  // without data and entries not selected.
  std::vector<size_t> job_of_entry;
  std::vector<JobBatch> batches;  // cover `jobs` in order
};

// Which file entries the run writes: null selects every one.
using EntrySelector = std::function<bool(std::string_view system_name)>;

// True for a file entry with data that `select` takes.
bool IsFileJob(const ArchiveEntry& entry, std::string_view system_name,
               const EntrySelector& select);

// The distinct directories the jobs' files lie in, in order of first use,
// for the caller to inspect (following links) once the directory pass is
// done. Names that `rules` refuse are left out: nothing is looked up for
// them.
std::vector<std::string> DirectoriesToInspect(std::span<const ArchiveEntry> entries,
                                              std::span<const std::string> system_names,
                                              std::string_view target, NameRules rules,
                                              const EntrySelector& select);

// Identity of each directory that exists, by the path text that
// DirectoriesToInspect gave. A directory missing here is keyed by its
// spelling, case folded.
using DirectoryIdentities = std::map<std::string, FileIdentity, std::less<>>;

// The bounds of one batch: at most this many jobs, and archive bytes
// spanning at most this much, so that one read serves the batch.
struct BatchLimits {
  size_t max_jobs = 64;
  int64_t max_span = 1 << 20;
};

// FoldedPathKey after what a file system that folds by Unicode rules may
// also take as one (ext4 and tmpfs with casefold and APFS fold case fully
// after canonical decomposition; NTFS upper-cases): every letter that may
// fold or decompose into ASCII letters becomes them ("ß" and "ẞ" "SS", the
// Kelvin sign "K", "ﬁ" "FI", "é" "E"), combining marks are left out (so a
// decomposed "e" + U+0301 meets the precomposed letter), and Hangul jamo
// that spell a syllable become it (so both forms of a syllable meet). Two
// paths such a file system may take for one file always share this key.
std::string UnicodeFoldedKey(std::string_view path);

// The jobs, with their identities and ordering, and their batches. Two jobs
// are ordered when their identities are equal or their paths are equal
// with ASCII case folded, or equal by FoldedPathKey or UnicodeFoldedKey: on a file system
// that keeps case that costs only the parallelism between names that differ in case
// alone. With `ordered` false (a pass on one thread, which runs the jobs in table order
// anyway) no job has a previous one, nor a path, and `target` is not used.
FilePlan PlanFileJobs(std::span<const ArchiveEntry> entries,
                      std::span<const std::string> system_names, std::string_view target,
                      const EntrySelector& select, const DirectoryIdentities& directories,
                      const BatchLimits& limits = {}, bool ordered = true);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_FILE_PLAN_H_
