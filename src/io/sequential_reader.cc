#include "io/sequential_reader.h"

#include <algorithm>
#include <cstring>

namespace quarlex {

Status SequentialReader::ReadNext(std::span<uint8_t> out) {
  // Bytes buffered lie inside the file, whose length is fixed once it is
  // open: taking them needs no check.
  if (!out.empty() && position_ >= buffer_start_ &&
      position_ + static_cast<int64_t>(out.size()) <= buffer_start_ + buffer_length_) {
    std::memcpy(out.data(), buffer_.data() + (position_ - buffer_start_), out.size());
    position_ += static_cast<int64_t>(out.size());
    return Status::Ok();
  }
  const int64_t length = file_.Length();
  QUARLEX_RETURN_IF_ERROR(CheckReadRange(file_.path(), length, position_, out.size()));
  uint8_t* dst = out.data();
  int64_t left = static_cast<int64_t>(out.size());
  while (left > 0) {
    if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_length_) {
      const int64_t offset = position_ - buffer_start_;
      const int64_t take = std::min(left, buffer_length_ - offset);
      std::memcpy(dst, buffer_.data() + offset, static_cast<size_t>(take));
      dst += take;
      position_ += take;
      left -= take;
      continue;
    }
    if (left >= kBufferSize) {
      QUARLEX_RETURN_IF_ERROR(
          file_.ReadAt(position_, std::span(dst, static_cast<size_t>(left))));
      position_ += left;
      return Status::Ok();
    }
    const int64_t fill = std::min(kBufferSize, length - position_);
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    // A failed fill leaves nothing buffered that could be taken for content.
    buffer_length_ = 0;
    QUARLEX_RETURN_IF_ERROR(
        file_.ReadAt(position_, std::span(buffer_.data(), static_cast<size_t>(fill))));
    buffer_start_ = position_;
    buffer_length_ = fill;
  }
  return Status::Ok();
}

}  // namespace quarlex
