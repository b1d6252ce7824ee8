// The file pass: every planned job read from the archive, decoded in chunks
// and written, on one thread or many, with the one-thread result.
//
// The committer runs on the caller's thread and walks the table as the
// one-thread pass does: for each file entry it calls show_entry (status,
// tool tip, progress, window events), builds the entry's path (path_of),
// takes the job's outcome from its source, commits the staged file and
// calls on_file_written. On one thread the source does each job when it is
// taken (InlineJobSource); on many, workers do the jobs ahead for the
// plan's paths (ThreadedJobSource).
//
// Outcomes are the one-thread pass's:
// - A failure of the entry itself (its name, its bounds, the archive's
//   bytes, decoding) ends the pass when the committer reaches it.
// - Where an outcome from the workers may differ from what one thread gets,
//   the committer cancels the workers (they stop, and every file they
//   staged for entries not yet reached is removed) and goes on from that
//   entry on its own thread, which attempts it once more with the tree as
//   one thread would have it; that attempt decides. That is so when the
//   entry's path is not the one the plan gave (the target directory's text
//   changed at an event point), when the file services failed (space
//   taken by staged files, a file not yet committed), when an allocation
//   failed, and when the commit fails.
// - On any failure or stop, everything staged and not committed is
//   removed: the tree is what one thread leaves.
#ifndef QUARLEX_UNPACK_FILE_PASS_H_
#define QUARLEX_UNPACK_FILE_PASS_H_

#include <cstddef>
#include <functional>
#include <string>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "unpack/file_job.h"
#include "unpack/file_plan.h"
#include "unpack/directory_pass.h"
#include "unpack/job_source.h"

namespace quarlex {

struct FilePassSettings {
  JobSettings job;
  // Workers; 1 does every job on the caller's thread.
  int threads = 1;
  // How far the workers may get ahead of the committer.
  SourceBounds bounds;
};

struct FilePassHooks {
  // For each file entry, in table order, before its job is taken. A
  // failure ends the pass there.
  std::function<Status(size_t entry)> show_entry;
  // The path of an entry's file, built when its turn comes, after
  // show_entry. Required.
  std::function<std::string(size_t entry)> path_of;
  std::function<void(const std::string& path, const ArchiveEntry& entry)> on_file_written;
  // A remark that does not stop the pass.
  std::function<void(const std::string& message)> on_warning;
};

// Runs the pass over `plan`. On threads (settings.threads above 1) the plan
// must hold the paths that path_of is expected to give (PlanFileJobs with
// `ordered`); on one thread it need hold none.
Status RunFilePass(const FilePassSettings& settings, const FilePlan& plan,
                   const FilePassHooks& hooks);

// RunFilePass on threads (settings.threads above 1), except that where no
// thread can be had (the memory for their outcomes, or the system starts
// none) it does nothing and returns false: a plan for threads holds more
// than one for one thread, so the caller plans again for one thread and
// runs RunFilePass with that, as a run on one thread does. True when the
// pass ran and ended well.
Result<bool> RunFilePassOnThreads(const FilePassSettings& settings, const FilePlan& plan,
                                  const FilePassHooks& hooks);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_FILE_PASS_H_
