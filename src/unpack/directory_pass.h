// The directory pass: the directories an archive's table lists, made before
// any file is written, and what the file pass later needs of them: how a
// directory that failed to appear explains a failure, and each directory's
// identity once the pass is done.
//
// Only the results depend on the file system; which paths to ask for is a
// function of the table.
#ifndef QUARLEX_UNPACK_DIRECTORY_PASS_H_
#define QUARLEX_UNPACK_DIRECTORY_PASS_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_services.h"
#include "unpack/file_plan.h"

namespace quarlex {

// The directory pass with the fewest file-system calls. `directory_paths`
// are the paths the pass would create, in table order, each ending in a
// separator. Returns, in the order of their first appearance, the paths to
// hand to FileServices::MakeDirectoryPath: each listed path at most once,
// and none that is a parent of another listed path (MakeDirectoryPath
// creates every missing parent, so asking for the child makes the parent).
// A path is a parent of another when it is a prefix of it that ends in a
// separator of the host ('/' on POSIX, where a '\' belongs to a name; '\' or
// '/' on Windows). Different spellings of one directory are not merged.
std::vector<std::string> DirectoryPathsToMake(
    std::span<const std::string> directory_paths);

// Calls FileServices::MakeDirectoryPath for each of `paths` (as
// DirectoryPathsToMake gives them, each below `target`, the target
// directory ending in a separator) and returns each call's result, in the
// order of `paths`: the results, and the tree, of one call after another.
//
// With `threads` above 1, up to that many threads make them at once, but
// only where the order cannot matter: when nothing is yet at the first
// component of any path below `target` (so no path leads through a link, a
// file or a directory that was there before, and a path's missing parents
// are made along with it or taken as another call made them), and no two
// paths spell one directory in ways a folding file system takes as one
// (SpellOneDirectoryTwice by FoldedPathKey and by UnicodeFoldedKey; there
// the spelling made first is kept). Otherwise one call after another, in
// order. When a call fails on threads (the file system out of inodes, say,
// where which paths got them depends on the threads' timing), every
// directory the threads made is removed again (FileServices::
// RemoveEmptyDirectory) and the paths are made one after another. Beyond
// the table, the memory is a few words a path. `files` must allow
// concurrent calls.
//
// `stop_requested`, when set, is asked before each call (from the threads
// too); once it answers true no call is made any more and StoppedError() is
// returned, the directories made so far left in place.
Result<std::vector<Status>> MakeDirectoryPaths(
    FileServices& files, std::string_view target, std::span<const std::string> paths,
    int threads, const std::function<bool()>& stop_requested = {});

// True when two of `paths` spell one directory (their first k directories
// past the first `skip` bytes, empty and "." components left out) in
// different bytes that `fold`, applied to each component, makes alike.
bool SpellOneDirectoryTwice(std::span<const std::string> paths, size_t skip,
                            const std::function<std::string(std::string_view)>& fold);

// The directory pass's failures, kept so that a later failure to create a
// file in a directory that never appeared says why the directory is
// missing, instead of the bare "No such file or directory".
//
// The directory pass records the result of every MakeDirectoryPath call;
// the file pass hands each failure of creating a file (FileServices::
// BeginStage, or the create step of ReplaceFile) to Explain. Record is
// called from one thread before the file pass starts; Explain may then be
// called from several threads at once.
class DirectoryFailures {
 public:
  // Keeps `result` of MakeDirectoryPath(`directory_path`) when it failed.
  void Record(const std::string& directory_path, const Status& result);

  // `error` is the failure of creating the file at `file_path`. When the
  // directory pass failed to make that file's directory (it asked for that
  // directory, or for one below it, and failed), returns `error` with its
  // reason replaced by "could not create directory 'X': <reason>", X and
  // reason being that failure's path and reason. Otherwise returns `error`
  // unchanged.
  Error Explain(std::string_view file_path, const Error& error) const;

  bool empty() const { return failures_.empty(); }

 private:
  struct Failure {
    std::string requested;  // the path given to MakeDirectoryPath
    Error error;
  };
  std::vector<Failure> failures_;
};

// The identity of each of `directories` (paths as DirectoriesToInspect
// gives them) at which a directory is found, links followed. One that cannot
// be inspected or is not a directory is left out: its files are keyed by
// spelling, and fail or not when they are written.
DirectoryIdentities InspectDirectories(FileServices& files,
                                       std::span<const std::string> directories);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_DIRECTORY_PASS_H_
