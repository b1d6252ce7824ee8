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

#include <cstdint>
#include <memory>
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
};

// The operating system's file services. Defined once per platform.
std::unique_ptr<FileServices> NewDefaultFileServices();

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_FILE_SERVICES_H_
