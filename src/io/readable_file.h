// A file open for reading raw bytes, as the archive code needs it: a length,
// a name for messages, and one positional read.
#ifndef QUARLEX_IO_READABLE_FILE_H_
#define QUARLEX_IO_READABLE_FILE_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

// Reads are exact: a read that cannot deliver every requested byte (end of
// file, I/O error) fails and delivers nothing usable. Every method may be
// called from several threads at once; a read shares no position with any
// other. Sequential reading in small pieces goes through a
// SequentialReader, which buffers.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Length of the file in bytes, as of opening.
  virtual int64_t Length() const = 0;

  // The path the file was opened with, for error messages.
  virtual const std::string& path() const = 0;

  // The identity of the open file; nullopt for files that have none (in
  // memory).
  virtual std::optional<FileIdentity> Identity() const { return std::nullopt; }

  // Reads out.size() bytes starting at zero-based `position`. Fails for a
  // negative position or when the range reaches past the end of the file.
  virtual Status ReadAt(int64_t position, std::span<uint8_t> out) const = 0;
};

// The failure of a read of `size` bytes at `position` that does not lie
// within the `length` bytes of the file at `path`; Ok when it does. Every
// reader's range check, so that each reports it alike.
Status CheckReadRange(const std::string& path, int64_t length, int64_t position,
                      size_t size);

}  // namespace quarlex

#endif  // QUARLEX_IO_READABLE_FILE_H_
