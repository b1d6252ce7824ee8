// The file services: every disk operation the unpacking core performs.
//
// The core never calls the operating system itself; it is handed a
// FileServices and reaches the disk only through it. One implementation per
// operating system defines NewDefaultFileServices() (file_services_posix.cc,
// file_services_win32.cc); tests wrap or replace it.
//
// Paths are plain strings in the system's text encoding (UTF-8 on POSIX, the
// ANSI code page on Windows). Components may be separated by '\' or '/'; each
// implementation maps both to its own separator, so the core can build paths
// by concatenating a directory text and an archive name.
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
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarlex {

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
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Status WriteLine(std::string_view text) = 0;
  // Flushes and closes; the data is in the file afterwards. Closing twice
  // does nothing.
  virtual Status Close() = 0;
};

class FileServices {
 public:
  virtual ~FileServices() = default;

  // True only when a file (not a directory) exists at exactly `path`; the
  // path is never a pattern. Fails when the system cannot tell.
  virtual Result<bool> FileExists(const std::string& path) = 0;

  // Opens an existing file read-only. Fails when it is missing.
  virtual Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) = 0;

  // Opens a text file for appending; creates it empty when absent. Existing
  // content is never changed.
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

  // --- Writing from several threads -------------------------------------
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
};

// The operating system's file services. Defined once per platform.
std::unique_ptr<FileServices> NewDefaultFileServices();

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_FILE_SERVICES_H_
