// The file services: every disk operation the unpacking core performs.
//
// The core never calls the operating system itself; it is handed a
// FileServices and reaches the disk only through it. One implementation per
// operating system defines NewDefaultFileServices() (file_services_posix.cc,
// file_services_win32.cc); tests wrap or replace it.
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
// hold an exclusive lock on the file from opening until destruction, Close
// included.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Lines may be buffered until Close; fails after Close.
  virtual Status WriteLine(std::string_view text) = 0;
  // Writes what is buffered; the data is in the file afterwards. Closing
  // twice does nothing.
  virtual Status Close() = 0;
  // The identity of the open log; nullopt for logs that have none.
  virtual std::optional<FileIdentity> Identity() const { return std::nullopt; }
};

class FileServices {
 public:
  virtual ~FileServices() = default;

  // True only when a file (not a directory) exists at exactly `path`; the
  // path is never a pattern. Fails when the system cannot tell.
  virtual Result<bool> FileExists(const std::string& path) = 0;

  // Opens an existing file read-only, following links. Fails when it is
  // missing or is not a regular file ("not a regular file"; a FIFO fails at
  // once, without blocking).
  virtual Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) = 0;

  // Opens a text file for appending; creates it empty when absent. Existing
  // content is never changed. Refused, at once and with the reason: a link
  // at the name (dangling or not; it is never followed), anything but a
  // regular file (a FIFO never blocks the call), and a file whose writer of
  // another run (or of this one) still exists ("<name> is in use by another
  // run").
  virtual Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) = 0;

  // Creates every missing directory of `path`, which ends in a separator;
  // one that appears meanwhile (another call made it) is taken as it is.
  // Callers may ignore the result: a directory that failed to appear shows up
  // when a file is created in it.
  virtual Status MakeDirectoryPath(const std::string& path) = 0;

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
  virtual Result<std::unique_ptr<StagingFile>> BeginStage(
      const std::string& path) = 0;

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
};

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
