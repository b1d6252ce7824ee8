// One job of the file pass: a file entry's checks, the read of its archive
// bytes, their decoding and the staging of its file (or the finding that an
// identical file is there already). No threads: a JobRunner does one job at
// a time, and each thread that runs jobs has a runner of its own.
#ifndef QUARLEX_UNPACK_FILE_JOB_H_
#define QUARLEX_UNPACK_FILE_JOB_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "archive/archive_directory.h"
#include "archive/decompress.h"
#include "archive/entry_stream.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "unpack/entry_names.h"
#include "unpack/file_plan.h"
#include "unpack/directory_pass.h"
#include "unpack/run_checks.h"

namespace quarlex {

// What the jobs of one pass read. None of it is owned; it outlives the pass.
struct JobSettings {
  FileServices* files = nullptr;
  ReadableFile* archive = nullptr;
  std::span<const ArchiveEntry> entries;
  std::span<const std::string> system_names;
  NameRules rules = kHostNameRules;
  // Leave a regular file whose content already equals the entry's as it
  // is; it does not count as written.
  bool skip_identical = false;
  // What no entry may replace: the archive being read and the log, by
  // path and identity (either may be unknown).
  std::string archive_path;
  std::optional<FileIdentity> archive_identity;
  std::string log_path;
  std::optional<FileIdentity> log_identity;
  // What the directory pass failed to make, to explain a file that cannot
  // be created; null explains nothing.
  const DirectoryFailures* directory_failures = nullptr;
};

// Why a job failed, which decides what the pass does with the failure.
enum class JobFailureKind {
  kRefused,      // the entry's name or path is refused: final
  kCorrupt,      // the entry's bounds or data are bad: final
  kSystem,       // a call of the file services (archive or target) failed
  kStopped,      // the job was cancelled by the pass itself, not by the user
  kOutOfMemory,  // an allocation failed
};

struct JobFailure {
  JobFailureKind kind;
  Error error;
};

// What became of one job.
struct JobOutcome {
  std::optional<JobFailure> failure;
  // Identical content was already there: nothing is staged.
  bool skipped = false;
  // Staged and not yet committed; whoever holds the outcome commits or
  // removes it.
  std::optional<StagedFile> staged;

  bool ok() const { return !failure; }
};

// Memory per runner: the read chunk, which also holds a batch's bytes.
inline constexpr size_t kJobReadChunk = 1 << 20;

class JobRunner {
 public:
  // Allocates the read chunk (std::bad_alloc when it cannot). `cancel`,
  // when not null, is polled between chunks: once it is true the job ends
  // with a failure of kind kStopped, its partial staging removed.
  JobRunner(const JobSettings& settings, const FilePlan& plan,
            const std::atomic<bool>* cancel = nullptr);

  // Reads the archive bytes of a batch's jobs in one read when they fit a
  // chunk; the batch's jobs run next, in order, and use them. A job whose
  // bytes are not loaded reads its own. A failed read fails the batch's
  // first job that it covered, as if that one had read alone.
  void LoadBatch(const JobBatch& batch);

  // Does job `j` of the plan for the file at `path`. Never throws: an
  // allocation that fails ends the job with kind kOutOfMemory.
  JobOutcome Run(size_t j, const std::string& path);

 private:
  JobOutcome TryRun(size_t j, const std::string& path);
  template <typename Sink>
  std::optional<JobFailure> Decode(size_t j, const ArchiveEntry& entry, Sink&& sink);
  std::optional<JobFailure> CheckNotProtected(const std::string& path,
                                              const std::string& name);
  bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

  const JobSettings& s_;
  const FilePlan& plan_;
  const std::atomic<bool>* cancel_;
  std::unique_ptr<uint8_t[]> read_;
  // For comparisons: the bytes of the file on disk.
  std::unique_ptr<uint8_t[]> compare_;
  // The archive bytes [loaded_begin_, loaded_end_) are in read_.
  int64_t loaded_begin_ = 0;
  int64_t loaded_end_ = 0;
  // Reused from entry to entry, so that a runner allocates its decoder
  // once; it reads into read_.
  EntryStream stream_;
  // A batch's read failed: the failure of its first job that it covered.
  size_t failed_read_job_ = kNoJob;
  Error failed_read_;
};

// Whether what Inspect found at `path` may be the file at `protected_path`,
// whose identity is `identity`: the identities are equal, or, since some
// file systems (those that number files by path, as FUSE does by default)
// give one file another identity under each spelling, the two paths are
// equal with ASCII case folded and a file of the same size is at
// `protected_path`.
Result<bool> MayBeSameFile(FileServices& files, const std::string& path,
                           const FileInfo& found, const std::string& protected_path,
                           std::optional<FileIdentity> identity);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_FILE_JOB_H_
