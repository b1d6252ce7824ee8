// The file services: every disk operation the unpacking core performs.
//
// The core never calls the operating system itself; it is handed a
// FileServices and reaches the disk only through it. One implementation per
// operating system defines NewDefaultFileServices() (file_services_posix.cc,
// file_services_win32.cc); tests wrap or replace it.
//
// Paths are plain strings in the system's text encoding (UTF-8 on POSIX, the
// ANSI code page on Windows), in the system's own separators: '/' on POSIX,
// where a '\' is part of a name, and '\' or '/' on Windows. The core builds
// them with JoinEntryPath.
//
// Every failure is reported as an Error naming the operation, the path and the
// system's reason; system error codes are translated there and nowhere else.
#ifndef QUARLEX_PLATFORM_FILE_SERVICES_H_
#define QUARLEX_PLATFORM_FILE_SERVICES_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarlex {

// A file's identity as the system reports it: device and inode on POSIX,
// volume serial number and file ID on Windows. Two paths reach the same
// file exactly when their identities are equal, whatever their spelling,
// letter case or links.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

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
  // Closes the file, complete; on failure removes it. Called once.
  virtual Result<StagedFile> Finish() = 0;
};

// A file open for reading raw bytes. Reads are exact: a read that cannot
// deliver every requested byte (end of file, I/O error) fails and delivers
// nothing usable. Small sequential reads are served from an internal buffer.
// Not safe for concurrent use.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Length of the file in bytes, as of opening.
  virtual int64_t Length() const = 0;

  // Reads out.size() bytes starting at zero-based `position`; the next
  // ReadNext continues right after them. Fails for a negative position or
  // when the range reaches past the end of the file.
  virtual Status ReadAt(int64_t position, std::span<uint8_t> out) = 0;

  // Reads out.size() bytes that follow the previous read.
  virtual Status ReadNext(std::span<uint8_t> out) = 0;

  // The path the file was opened with, for error messages.
  virtual const std::string& path() const = 0;

  // The identity of the open file; nullopt for files that have none (in
  // memory).
  virtual std::optional<FileIdentity> Identity() const { return std::nullopt; }

  // Reads out.size() bytes at `position` like ReadAt, but may be called
  // from several threads at once and leaves the position of ReadNext alone.
  // The default lets one caller at a time through to ReadAt; an
  // implementation that can read at a position without shared state (a
  // positional read of the system) overrides it.
  virtual Status ReadAtConcurrently(int64_t position, std::span<uint8_t> out) {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    return ReadAt(position, out);
  }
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

  // Makes `path` a regular file holding exactly `data`, atomically: the data
  // is written completely elsewhere in the same directory and only then put
  // in place. On failure, whatever was at `path` before is unchanged and no
  // temporary or partial file is left behind. Fails when the directory is
  // missing or when `path` is a directory.
  virtual Status ReplaceFile(const std::string& path,
                             std::span<const uint8_t> data) = 0;

  // Creates every missing directory of `path`, which ends in a separator.
  // Callers may ignore the result: a directory that failed to appear shows up
  // when a file is created in it.
  virtual Status MakeDirectoryPath(const std::string& path) = 0;

  // True when a regular file at `path` holds exactly `data` (compared by
  // size first, then byte by byte); false when it differs or nothing is
  // there. The default reads the file through OpenForReading.
  virtual Result<bool> HasContent(const std::string& path,
                                  std::span<const uint8_t> data) {
    auto exists = FileExists(path);
    if (!exists.ok()) return exists.error();
    if (!*exists) return false;
    auto file = OpenForReading(path);
    if (!file.ok()) return file.error();
    if ((*file)->Length() != static_cast<int64_t>(data.size())) return false;
    uint8_t chunk[16 * 1024];
    for (size_t at = 0; at < data.size(); at += sizeof chunk) {
      const size_t n = std::min(sizeof chunk, data.size() - at);
      QUARLEX_RETURN_IF_ERROR(
          (*file)->ReadAt(static_cast<int64_t>(at), std::span(chunk, n)));
      if (std::memcmp(chunk, data.data() + at, n) != 0) return false;
    }
    return true;
  }

  // --- Writing from several threads (being replaced by staged writes) -------------------------------------
  // A run that writes files from several threads at once, and must still
  // end exactly as a run on one thread would, writes each file in two
  // steps: StageFile, then, in the run's order, CommitStagedFile, or
  // RemoveStagedFile for a file the one-thread run would never have
  // written. Only implementations that return true from
  // SupportsConcurrentWrites provide these; the others are used from one
  // thread, through ReplaceFile.

  // True when StageFile, CommitStagedFile, RemoveStagedFile, HasContent,
  // OpenForReading and ReadAtConcurrently of the files it opens may be
  // called from several threads at once.
  virtual bool SupportsConcurrentWrites() const { return false; }

  // What StageFile wrote.
  struct StagedFile {
    // Nothing was at the path: the file is there now, complete.
    bool created = false;
    // Otherwise the new content lies in this file beside it, and what was
    // at the path is untouched.
    std::string temporary_path;
  };

  // Writes `data` for `path` without disturbing a file already there: when
  // nothing is at `path`, creates it holding `data`; otherwise writes a new
  // temporary file in the same directory. On failure nothing is left.
  virtual Result<StagedFile> StageFile(const std::string& path,
                                       std::span<const uint8_t>) {
    return Error{"stage file", path, "not supported by these file services"};
  }

  // Puts a staged file in place: for a temporary file, renames it over
  // `path` (as ReplaceFile would have); for a created file, nothing.
  virtual Status CommitStagedFile(const StagedFile&, const std::string& path) {
    return Error{"commit staged file", path, "not supported by these file services"};
  }

  // Undoes StageFile: removes the created file or the temporary one, so
  // that `path` is as it was before.
  virtual Status RemoveStagedFile(const StagedFile&, const std::string& path) {
    return Error{"remove staged file", path, "not supported by these file services"};
  }

  // --- Staged writes ----------------------------------------------------
  // Every file the core writes goes through these: BeginStage, Append the
  // content in pieces, Finish, then CommitStagedFile to put it in place, or
  // RemoveStagedFile for a file that must not appear after all. Until the
  // commit, whatever was at the path is untouched. All of them, Inspect,
  // OpenIfRegularFile, and ReadAtConcurrently of the files handed out, may be
  // called from several threads at once.

  // Starts writing a file for `path`: when nothing is at `path` (not even a
  // dangling link), creates it there exclusively; otherwise creates a
  // temporary file of bounded name length beside it (".quarlex-PID-N.tmp"),
  // which will take the old file's permission bits where the system has
  // them. Fails when the directory is missing, and with "replace file" when
  // a directory is at `path` (before anything is written).
  virtual Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) {
    return Error{"create file", path, "not supported by these file services"};
  }

  // Puts a staged file in place: renames a temporary file over the path
  // (replacing a link there, never writing through it); for a created file,
  // nothing at all, not even a system call: a caller that must know the
  // file is still there (its directory moved away meanwhile) looks itself.
  // On failure the temporary file is removed.
  virtual Status CommitStagedFile(const quarlex::StagedFile& staged) {
    return Error{"replace file", staged.path, "not supported by these file services"};
  }

  // Undoes a staging: removes the created file or the temporary one, so
  // that the path is as it was before BeginStage.
  virtual Status RemoveStagedFile(const quarlex::StagedFile& staged) {
    return Error{"remove file", staged.path, "not supported by these file services"};
  }

  // What is at `path`, or nullopt when nothing is. With `follow_links`
  // false a link at the final component is described itself (kind kOther).
  virtual Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                                  bool /*follow_links*/) {
    return Error{"inspect", path, "not supported by these file services"};
  }

  // Opens `path` for reading only when a regular file is there, reached
  // without following a link at its final component and without blocking
  // (a FIFO is never opened for reading); null when nothing is there or
  // something else is (a link, a FIFO, a device, a directory).
  virtual Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) {
    return Error{"open for comparing", path, "not supported by these file services"};
  }

  // Bytes that the calling user may still write on the file system that
  // holds `directory`.
  virtual Result<int64_t> FreeSpace(const std::string& directory) {
    return Error{"query free space", directory, "not supported by these file services"};
  }
};

// Stages `data` for `path` and commits it: `path` is then a regular file
// holding exactly `data`. On failure, whatever was at `path` is unchanged
// and nothing is left behind.
Status ReplaceFile(FileServices& files, const std::string& path,
                   std::span<const uint8_t> data);

// The operating system's file services. Defined once per platform.
std::unique_ptr<FileServices> NewDefaultFileServices();

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_FILE_SERVICES_H_
