// UnpackArchive: one archive into the target directory, with its FS.log
// block, status texts and progress.
#ifndef QUARLEX_UNPACK_UNPACK_ARCHIVE_H_
#define QUARLEX_UNPACK_UNPACK_ARCHIVE_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/entry_names.h"
#include "unpack/job_source.h"
#include "unpack/window_ops.h"

namespace quarlex {

// What a run needs besides the window and the disk. The defaults give the
// window's behaviour on one thread; the window itself runs on DefaultJobs.
struct UnpackOptions {
  // When set, FS.log, the directories and the files go here (a directory
  // text ending in a separator) instead of the archive's own directory, and
  // FS.log's first line names this directory. The archive is still found in
  // the directory of Text1.
  std::optional<std::string> output_directory;
  // The rules that entry names must obey, and which characters of a typed
  // path separate components ('/' and '\' on POSIX, '\' on Windows).
  NameRules rules = kHostNameRules;
  // Called after each file is written, with its path.
  std::function<void(const std::string& path, const ArchiveEntry& entry)> on_file_written;
  // Leaves a file whose content already equals the entry's as it is
  // (compared by size, then byte by byte), so that unpacking a client again
  // costs reads rather than writes. Such a file does not count as written.
  bool skip_identical = false;
  // Threads that read, decode and write file entries at once. With more
  // than one, the run ends exactly as on one thread: the same files, the
  // same FS.log, the same window operations (Text1 reads included) in the
  // same order, the same failure and reason. Every window operation is
  // made on the caller's thread; Text1 is read where each path is built,
  // as on one thread, and an edit made at an event point applies to every
  // later path.
  int jobs = 1;
  // How far the file pass's workers may get ahead; unset: the pass's own.
  std::optional<SourceBounds> source_bounds;
  // Which file entries are written, by their names in system text; null
  // writes every one. A file entry not selected is passed over like one
  // without data, and the directory pass makes only the directories that
  // lead to a selected file.
  std::function<bool(std::string_view system_name)> select;
  // Called once the table is read, before anything is created, with the
  // entries and their names in system text.
  std::function<void(std::span<const ArchiveEntry> entries,
                     std::span<const std::string> system_names)>
      on_table;
  // Asked between the directories of the directory pass, where no window
  // events run: true ends the run there, on its failure path, with the
  // reason "stopped at the user's request". Null asks nothing.
  std::function<bool()> stop_requested;
  // Called with a remark on the run that does not stop it.
  std::function<void(const std::string& message)> on_warning;
  // False: FS.log is neither opened nor written (no entry may replace it
  // all the same).
  bool write_log = true;
};

// The threads a run uses unless told otherwise, in the window and on the
// command line alike: the CPUs the process may run on, at most 8.
inline int DefaultJobs(int usable_cpus) { return std::clamp(usable_cpus, 1, 8); }

// The services one run uses. None is owned.
struct UnpackContext {
  WindowOps* window = nullptr;
  FileServices* files = nullptr;
  // Archive code page -> system text; null keeps the names byte for byte.
  NameConverter* names = nullptr;
  UnpackOptions options;
  // The archive is one of several of one run (a command's archives, or the
  // operands of one command line): the file services stay confined after
  // it, so that what changes in the target while an earlier archive runs
  // counts as changed during the run for the later ones, and a target
  // moved away meanwhile is written to no more. Whoever runs them ends the
  // confinement (FileServices::ConfineWritesBelow("")) when all are done.
  bool continues_run = false;
};

// What the status line shows after an archive's name when its run fails.
inline constexpr std::string_view kAbortedStatus = " : Error, Unpacking Aborted";

// Unpacks archive `archive_name`, which lies in the directory given by the
// text of Text1, into that directory (or options.output_directory). Returns
// success, or the reason the run was abandoned; either way the status line
// shows the run's final text (A + " : Done Unpacking" or
// A + " : Error, Unpacking Aborted").
//
// The directory text is read from Text1 afresh each time a path is built, so
// an edit made while window events run applies to the paths built after it.
// Entry names are converted by context.names before they are used as paths
// or written to FS.log, and checked against options.rules before anything is
// created for them (directory entries in the directory pass, file entries
// when they are about to be extracted; a file entry without data is never
// used as a path). No entry may replace the archive being read or FS.log,
// and FS.log may not be the archive. A file's content is decoded in chunks
// and written beside whatever is at its path, which it replaces only once
// complete (FileServices::BeginStage, CommitStagedFile), so a failure never
// leaves an existing file changed or a partial file behind. When PumpEvents
// returns false the run ends on its failure path at that point, with the
// reason "stopped at the user's request".
//
// A failure's Error names the archive and, when there is one, the entry in
// its operation ("unpack 'data.grf', entry 'data\a.txt': replace file"), and
// keeps the failing operation's path and reason.
//
// The progress value of file entry i is i / (N - 1) for a table of N
// entries; for a one-entry table (N - 1 = 0) it is 1, since that entry is
// the table's last.
Status UnpackArchive(const std::string& archive_name, UnpackContext& context);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_UNPACK_ARCHIVE_H_
