// Reads a ReadableFile front to back in pieces of any size, through one
// buffer: a run of small reads (a table's fields) costs one positional read
// of the file per buffer's worth, and a read larger than the buffer goes
// straight into the caller's memory.
#ifndef QUARLEX_IO_SEQUENTIAL_READER_H_
#define QUARLEX_IO_SEQUENTIAL_READER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "io/readable_file.h"

namespace quarlex {

class SequentialReader {
 public:
  static constexpr int64_t kBufferSize = 64 * 1024;

  // Reads `file` from `position` on. `file` must outlive the reader. Not
  // safe for concurrent use; several readers may share one file.
  SequentialReader(const ReadableFile& file, int64_t position)
      : file_(file), position_(position) {}

  // Reads out.size() bytes that follow the previous read (or the starting
  // position), exactly, as ReadableFile::ReadAt does. After a failure the
  // position is unspecified.
  Status ReadNext(std::span<uint8_t> out);

  // The bytes from the position to the end of what is buffered (none when
  // the position lies outside it), for a caller that parses in place; Skip
  // moves past those it took.
  std::span<const uint8_t> Buffered() const {
    if (position_ < buffer_start_ || position_ >= buffer_start_ + buffer_length_)
      return {};
    return std::span<const uint8_t>(buffer_).subspan(
        static_cast<size_t>(position_ - buffer_start_),
        static_cast<size_t>(buffer_start_ + buffer_length_ - position_));
  }
  void Skip(size_t n) { position_ += static_cast<int64_t>(n); }

  // Continues at `position`. What is buffered stays, so a read that lands in
  // it costs nothing.
  void Seek(int64_t position) { position_ = position; }

  int64_t position() const { return position_; }

 private:
  const ReadableFile& file_;
  int64_t position_;
  std::vector<uint8_t> buffer_;
  int64_t buffer_start_ = 0;
  int64_t buffer_length_ = 0;
};

}  // namespace quarlex

#endif  // QUARLEX_IO_SEQUENTIAL_READER_H_
