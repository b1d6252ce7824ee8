// The file pass: every planned job read from the archive, decoded in chunks
// and written, on one thread or many, with the one-thread result.
//
// The committer runs on the caller's thread and walks the table as the
// one-thread pass does: for each file entry it calls show_entry (status,
// tool tip, progress, window events), then waits for the entry's job,
// commits its staged file and calls on_file_written. On one thread it does
// each job itself at that point. On many, workers take the plan's batches in
// table order and stage jobs ahead of the committer, within a bound in files
// and bytes; a job waits for the commit of the previous job of its file.
//
// Outcomes are the one-thread pass's:
// - A failure of the entry itself (its name, its bounds, the archive's
//   bytes, decoding) ends the pass when the committer reaches it.
// - A file-system failure met on a worker may come from what the workers
//   did ahead of the committer (space taken by staged files, a file not yet
//   committed). When the committer reaches it, the workers are stopped,
//   every file staged for later entries is removed, and the pass goes on on
//   the caller's thread from that entry, which is attempted once more with
//   the tree as one thread would have it; that attempt decides.
// - On any failure or stop, everything staged and not committed is
//   removed: the tree is what one thread leaves.
#ifndef QUARLEX_UNPACK_FILE_PASS_H_
#define QUARLEX_UNPACK_FILE_PASS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "unpack/entry_names.h"
#include "unpack/file_plan.h"
#include "unpack/directory_pass.h"

namespace quarlex {

struct FilePassSettings {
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
  // Workers; 1 does every job on the caller's thread.
  int threads = 1;
  // What the directory pass failed to make, to explain a file that cannot
  // be created; null explains nothing.
  const DirectoryFailures* directory_failures = nullptr;
};

struct FilePassHooks {
  // For each file entry, in table order, before its job is done or
  // awaited. A failure ends the pass there.
  std::function<Status(size_t entry)> show_entry;
  // On one thread, the path of an entry's file, built when its turn comes.
  // Null: the plan's path.
  std::function<std::string(size_t entry)> path_of;
  std::function<void(const std::string& path, const ArchiveEntry& entry)>
      on_file_written;
  // A remark that does not stop the pass.
  std::function<void(const std::string& message)> on_warning;
};

// Memory per worker: the read chunk and the decoder's chunk.
inline constexpr size_t kFilePassReadChunk = 1 << 20;
// What workers may have staged and not yet committed.
inline constexpr size_t kFilePassFilesAhead = 1024;
inline constexpr int64_t kFilePassBytesAhead = int64_t{64} << 20;

// Whether what Inspect found at `path` may be the file at `protected_path`,
// whose identity is `identity`: the identities are equal, or, since some
// file systems (those that number files by path, as FUSE does by default)
// give one file another identity under each spelling, the two paths are
// equal with ASCII case folded and a file of the same size is at
// `protected_path`.
Result<bool> MayBeSameFile(FileServices& files, const std::string& path,
                           const FileInfo& found, const std::string& protected_path,
                           std::optional<FileIdentity> identity);

Status RunFilePass(const FilePassSettings& settings, const FilePlan& plan,
                   const FilePassHooks& hooks);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_FILE_PASS_H_
