// Checks an archive's run makes on its whole table before it writes a file,
// and the few decisions of the directory pass that depend on the whole
// table: which stored names would become one file, whether the files fit
// on the target's file system, which directory paths to ask for, and how a
// directory that failed to appear explains a later failure.
//
// Everything here is a function of its arguments (and, for the free space,
// of what FileServices reports); nothing keeps state between runs.
#ifndef QUARLEX_UNPACK_RUN_CHECKS_H_
#define QUARLEX_UNPACK_RUN_CHECKS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "unpack/entry_names.h"

namespace quarlex {

// Under NameRules::kPosix, fails when two distinct stored names of the table
// (ArchiveEntry::Name as read, before conversion) become one system-text
// name, byte for byte: "x\x80.txt", whose byte 0x80 does not convert and is
// escaped, and a stored literal "x%80.txt" both become "x%80.txt", and one
// file would silently replace the other. The same stored name twice is no
// merge (the later entry replaces the earlier one, as the format intends).
// Only the names that become paths take part: directory entries, and file
// entries with data (both sizes above 0). The reason names both entries
// (index and stored name, with bytes outside printable ASCII as \xNN) and
// the path they share.
//
// Under NameRules::kWindows returns Ok: names there keep their bytes, and
// the names that meet through the code page are reported by the front end.
//
// `system_names` is parallel to `entries`.
Status CheckMergedNames(std::span<const ArchiveEntry> entries,
                        std::span<const std::string> system_names,
                        NameRules rules);

// Whether the run fits on the target's file system (FileServices::SpaceOn
// of `target_directory`). Refuses only what cannot fit: a run that would fit
// is never refused, and where the figures cannot tell, the run goes on with
// a warning and fails, if it must, at the first write that finds the disk
// full. Returns the warning, or an empty text when the run surely fits.
//
// What the run writes: each file entry with data (both sizes above 0),
// once per target path (the last entry for a path decides its size; paths
// equal as FoldedPathKey are one), and every directory that the directory
// pass makes for `directory_names` (each with its parents below the
// target), the regular files and directories already there being looked
// up (Inspect, no link followed) only when the first estimate does not
// fit: replacing a file gives its blocks back (each file once by its
// identity), and a directory that exists costs nothing.
//
// Refused ("check free space"), with the figures in bytes and binary units
// ("549755813888 bytes (512.0 GiB)"):
//  - bytes: the files' bytes (a file of at most 4 KiB counted as none,
//    since some file systems keep it in its inode, directories as none, the
//    replaced files' blocks given back) exceed the free bytes, blocks
//    reserved for the administrator included, or 32 times that on a file
//    system that may hold more (compression stores 128 KiB in no less than
//    one 4 KiB block);
//  - files: the new files and directories exceed the files the file system
//    can still create, when it sets a limit.
// Warned about: the files rounded up to whole blocks, one block for each
// new directory, exceed what every user may write, or the new files and
// directories exceed the files it can still create.
//
// A failure to query the free space or to inspect a path is returned as it
// is, as any failure of the system is: file services that wrap others must
// pass both questions on.
//
// `target_directory` is the target as the run has it (Text1 or the output
// directory); its final separator is taken in the host's form, as
// JoinEntryPath takes it. `paths` is parallel to `entries`: each entry's
// target path, empty for an entry that is not written. `directory_names`
// are the system names, relative to the target, of the directory entries
// that the directory pass makes.
Result<std::string> CheckFreeSpace(FileServices& files,
                                   const std::string& target_directory,
                                   std::span<const ArchiveEntry> entries,
                                   std::span<const std::string> paths,
                                   std::span<const std::string> directory_names = {});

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
// order of `paths`. With `threads` above 1, up to that many threads make
// them at once, but only where the order cannot matter: when nothing is yet
// at the first component of any path below `target` (so no path leads
// through a link, a file or a directory that was there before, and a
// path's missing parents are made along with it or taken as another call
// made them), and no two paths spell one directory in ways a folding file
// system takes as one (there the spelling made first is kept). Otherwise
// one call after another, in order. `files` must allow concurrent calls.
std::vector<Status> MakeDirectoryPaths(FileServices& files, std::string_view target,
                                       std::span<const std::string> paths,
                                       int threads);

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

// A byte count for people: "N bytes" below 1 KiB, otherwise one decimal in
// KiB, MiB, GiB or TiB ("1.5 MiB").
std::string HumanBytes(int64_t bytes);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_RUN_CHECKS_H_
