// What the two systems' file services share, written once over small
// per-system primitives: the log writer's buffering and whole-or-absent
// writes, and the names of temporary files.
#ifndef QUARLEX_PLATFORM_FILE_SERVICES_INTERNAL_H_
#define QUARLEX_PLATFORM_FILE_SERVICES_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/file_services.h"

namespace quarlex::internal {

// A log as the system holds it open, locked, for a buffered writer.
class LogFile {
 public:
  // Closes the file, releasing the lock, unless Close did.
  virtual ~LogFile() = default;
  // Writes all of `data` after what the file holds.
  virtual Status Append(std::span<const uint8_t> data) = 0;
  // Cuts the file back to `length` bytes; the system's reason on failure.
  virtual Status Truncate(int64_t length) = 0;
  // Ends writing: closes the file and releases the lock. Closing twice
  // does nothing.
  virtual Status Close() = 0;
};

// A LogWriter over `file`, which was `start` bytes long when it was locked:
// lines are buffered and written a block at a time; when a write fails the
// file is cut back to `start` and every later write fails alike.
std::unique_ptr<LogWriter> NewBufferedLogWriter(std::unique_ptr<LogFile> file,
                                                int64_t start, FileIdentity identity,
                                                std::string path);

// Whether `c` separates the components of the system's paths: '/' on
// POSIX (where a '\\' is part of a name), '\\' or '/' on Windows. Defined
// once per platform.
bool IsSeparator(char c);

// The calling process's id, as the system numbers processes.
uint64_t CurrentProcessId();

// A new name beside `target`, in the directory that precedes its last
// `separator` (none: the working directory): ".quarlex-PID-N.tmp", unique
// across threads and processes, and short whatever the length of the
// target's own name, so that it fits wherever the target's name fits.
std::string TemporaryNameBeside(const std::string& target, char separator);

}  // namespace quarlex::internal

#endif  // QUARLEX_PLATFORM_FILE_SERVICES_INTERNAL_H_
