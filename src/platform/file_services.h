// The file services: every disk operation the unpacking core performs.
//
// The core never calls the operating system itself; it is handed a
// FileServices and reaches the disk only through it. One implementation per
// operating system defines NewDefaultFileServices() (file_services_posix.cc,
// file_services_win32.cc); tests wrap it (FileServicesWrapper,
// file_services_wrapper.h) or replace it.
//
// Paths are plain strings in UTF-8, the program's text on every system (on
// Windows they are turned into UTF-16 for the wide functions; a path that is
// not valid UTF-8 fails there), in the system's own separators: '/' on POSIX,
// where a '\' is part of a name, and '\' or '/' on Windows. The core builds
// them with JoinEntryPath.
//
// Every failure is reported as an Error naming the operation, the path and the
// system's reason; system error codes are translated there and nowhere else.
#ifndef QUARLEX_PLATFORM_FILE_SERVICES_H_
#define QUARLEX_PLATFORM_FILE_SERVICES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "io/readable_file.h"

namespace quarlex {

// What Inspect found at a path.
struct FileInfo {
  enum class Kind { kRegular, kDirectory, kOther };
  Kind kind = Kind::kOther;
  FileIdentity identity;
  int64_t size = 0;  // of a regular file; 0 otherwise
};

// What a file system can still hold, as FileServices::SpaceOn reports it.
struct DiskSpace {
  // Bytes that every user may still write.
  int64_t available = 0;
  // Bytes free, blocks reserved for the system's administrator included
  // (at least `available`): no process writes more.
  int64_t free = 0;
  // The file system's allocation unit; 0 when not known.
  int64_t block_size = 0;
  // Files and directories that can still be created; nullopt where the
  // file system sets no such limit.
  std::optional<int64_t> free_files;
  // The file system may hold files in fewer bytes than they hold
  // (compression), or reports another machine's or a program's figures
  // (network and user-space file systems): the bytes written may exceed
  // `free`.
  bool may_hold_more = false;
};

// What FileServices::MakeDirectory found at a path, or did there.
struct DirectoryOutcome {
  enum class Kind {
    // Created by this call.
    kMade,
    // A directory is there already (reached through a link too), made
    // before or meanwhile by another call.
    kAlreadyThere,
    // The directory that is to hold it is missing: make that first.
    kParentMissing,
    // Something that is not a directory is there.
    kInTheWay,
  };
  Kind kind = Kind::kMade;
  // For kParentMissing, the system's words for it: the reason given when
  // the parent cannot be made after all.
  std::string reason;
};

// What a finished staged write left (FileServices::BeginStage).
struct StagedFile {
  // The path given to BeginStage.
  std::string path;
  // Nothing was at the path: the file was created there, and is complete.
  bool created = false;
  // Otherwise the new content lies in this file in the same directory.
  std::string temporary_path;
  // Bytes written.
  int64_t size = 0;
};

// A file being written by a staged write (FileServices::BeginStage).
// Destroying it unfinished removes what it wrote.
class StagingFile {
 public:
  virtual ~StagingFile() = default;
  // Writes the next bytes of the content.
  virtual Status Append(std::span<const uint8_t> data) = 0;
  // Makes what was appended so far durable (fsync): once it returns, the
  // bytes survive a crash or a power loss. For a writer whose new file must
  // never replace an old one half-written. On failure the file is removed.
  // Files that never reach a disk have nothing to do.
  virtual Status Sync() { return Status::Ok(); }
  // Closes the file, complete; on failure removes it. Called once.
  virtual Result<StagedFile> Finish() = 0;
};

// A text file open for appending lines. Each line is written as given (the
// caller supplies text already in the wanted encoding) followed by CR LF.
// What one writer adds is whole or absent: when a write fails (a full
// disk), the file is cut back to its length before the writer's first byte
// and the failure is reported; later writes fail too. The system's writers
// hold the file open, with an exclusive lock, from opening until Close (or
// destruction); after Close nothing of the writer holds the file, and
// Identity still tells which file it wrote.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Lines may be buffered until Close; fails after Close.
  virtual Status WriteLine(std::string_view text) = 0;
  // Writes what is buffered, then closes the file and releases its lock;
  // the data is in the file afterwards. Closing twice does nothing.
  virtual Status Close() = 0;
  // The identity of the open log; nullopt for logs that have none.
  virtual std::optional<FileIdentity> Identity() const { return std::nullopt; }
};

class FileServices {
 public:
  virtual ~FileServices() = default;

  // Opens an existing file read-only, following links. Fails when it is
  // missing or is not a regular file ("not a regular file"; a FIFO fails at
  // once, without blocking).
  virtual Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) = 0;

  // Opens a text file for appending; creates it empty when absent. Existing
  // content is never changed. Refused, at once and with the reason: a link
  // at the name (dangling or not; it is never followed), anything but a
  // regular file (a FIFO never blocks the call), and a file whose writer of
  // another run (or of this one) is still open ("<name> is in use by another
  // run").
  virtual Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) = 0;

  // Creates the one directory `path` names (trailing separators allowed),
  // whose parent must exist, and says what it found. A volume or the root
  // is never created: it counts as there, and a missing volume fails
  // rather than being a missing parent. Fails, naming `path`, where the
  // system gives another reason ("create directory"; on Windows also
  // "convert path" and "resolve path"), and under ConfineWritesBelow with
  // the confinement's own reasons (a link that appeared on the way).
  virtual Result<DirectoryOutcome> MakeDirectory(const std::string& path) = 0;

  // Creates every missing directory of `path`, which ends in a separator;
  // one that appears meanwhile (another call made it) is taken as it is.
  // Callers may ignore the result: a directory that failed to appear shows up
  // when a file is created in it. A failure names `path` (not the directory
  // of it that failed), with MakeDirectory's operation and reason; something
  // not a directory where one is wanted fails with "create directory" and
  // "a file is in the way".
  //
  // Composed over MakeDirectory, as every system's services take it: the
  // directory is made; where its parent is missing, the path up to the
  // separator before its last component is made first (none: the failure
  // is the system's reason for the missing parent), then the directory
  // once more. Services that pass calls on to others (FileServicesWrapper)
  // pass on MakeDirectory and keep this composition, so what they change of
  // MakeDirectory holds for every directory of the path; a test may
  // override this to watch or hold back whole paths.
  virtual Status MakeDirectoryPath(const std::string& path);

  // Confines what the calls that follow write to the directory `root` (a
  // path ending in a separator) and below it, until the next call (an empty
  // `root` ends the confinement). Every path that begins with `root` is then
  // resolved below a handle of `root` opened now, one component at a time
  // or in one call, and no write follows a symbolic link (on Windows, a
  // junction or a symbolic link) that appeared at a directory of the path
  // after this call: swapping a directory for a link to elsewhere while a
  // run writes fails the writes below it ("... appeared at '<name>' during
  // the run") instead of redirecting them. Links that were there before are
  // followed, as the user set them up, where every directory on the way to
  // them is one that was at its place when the run began (on POSIX one
  // component of their text at a time under the same rules). A root moved
  // away or replaced meanwhile is written to no more. On Windows the root,
  // and the directories written into lately, are held open until the
  // confinement ends in a way that keeps any other program from renaming,
  // moving or deleting them. Paths that do not begin with `root` are taken
  // as they are. A call with the root already confined keeps the
  // confinement as it is (the archives of one run share it); one with
  // another root moves it there, and what changed since the first call
  // still counts as changed during the run. Not to be called while other
  // calls run. The default
  // confines nothing.
  virtual Status ConfineWritesBelow(const std::string& root) {
    (void)root;
    return Status::Ok();
  }

  // Removes the directory at `path` when it is empty; Ok when nothing is
  // there. Fails when it holds anything, or is no directory. Only for
  // directories a run made itself and finds it must take back. The default
  // removes nothing and fails.
  virtual Status RemoveEmptyDirectory(const std::string& path) {
    return Error{"remove directory", path, "not supported by these file services"};
  }

  // --- Staged writes ----------------------------------------------------
  // Every file the core writes goes through these: BeginStage, Append the
  // content in pieces, Finish, then CommitStagedFile to put it in place, or
  // RemoveStagedFile for a file that must not appear after all. Until the
  // commit, whatever was at the path is untouched. All of them,
  // MakeDirectoryPath, Inspect, OpenIfRegularFile, and the reads of the
  // files handed out, may be called from several threads at once.

  // Starts writing a file for `path`: when nothing is at `path` (not even a
  // dangling link), creates it there exclusively; otherwise creates a
  // temporary file of bounded name length beside it (".quarlex-PID-N.tmp"),
  // which will take the old file's permission bits where the system has
  // them. Fails when the directory is missing, and with "replace file" when
  // a directory is at `path` (before anything is written).
  virtual Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) = 0;

  // Puts a staged file in place: renames a temporary file over the path
  // (replacing a link there, never writing through it); for a created file,
  // nothing at all, not even a system call: a caller that must know the
  // file is still there (its directory moved away meanwhile) looks itself.
  // On failure the temporary file is removed.
  virtual Status CommitStagedFile(const StagedFile& staged) = 0;

  // Undoes a staging: removes the created file or the temporary one, so
  // that the path is as it was before BeginStage.
  virtual Status RemoveStagedFile(const StagedFile& staged) = 0;

  // What is at `path`, or nullopt when nothing is. With `follow_links`
  // false a link at the final component is described itself (kind kOther).
  virtual Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                                  bool follow_links) = 0;

  // Opens `path` for reading only when a regular file is there, reached
  // without following a link at its final component and without blocking
  // (a FIFO is never opened for reading); null when nothing is there or
  // something else is (a link, a FIFO, a device, a directory).
  virtual Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) = 0;

  // Bytes that the calling user may still write on the file system that
  // holds `directory`.
  virtual Result<int64_t> FreeSpace(const std::string& directory) = 0;

  // The file system that holds `directory`, in more detail. The default,
  // for services that know only FreeSpace, reports that figure as both
  // available and free, with no block size, no limit on files and nothing
  // held beyond it; the system's services and those that wrap others
  // override it.
  virtual Result<DiskSpace> SpaceOn(const std::string& directory) {
    auto bytes = FreeSpace(directory);
    if (!bytes.ok()) return bytes.error();
    DiskSpace space;
    space.available = space.free = *bytes;
    return space;
  }
};

// True only when a regular file is at exactly `path`, links followed (a
// dangling link is no file; nor is a directory, a FIFO or a device); the
// path is never a pattern. FileServices::Inspect asked once: fails where it
// fails, with its error.
Result<bool> FileExists(FileServices& files, const std::string& path);

// Stages `data` for `path` and commits it: `path` is then a regular file
// holding exactly `data`, put in place atomically. On failure, whatever was
// at `path` is unchanged and nothing is left behind: the failures of
// BeginStage (a missing directory, a directory at `path`) and of the commit.
Status ReplaceFile(FileServices& files, const std::string& path,
                   std::span<const uint8_t> data);

// True when a regular file found at `path` without following a link holds
// exactly `data` (compared by size first, then a chunk at a time); false
// when it differs, changes size while it is compared, or anything else is
// there (a link, even to an equal file, a FIFO, a directory) or nothing.
Result<bool> HasContent(FileServices& files, const std::string& path,
                        std::span<const uint8_t> data);

// The operating system's file services. Defined once per platform.
std::unique_ptr<FileServices> NewDefaultFileServices();

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_FILE_SERVICES_H_
