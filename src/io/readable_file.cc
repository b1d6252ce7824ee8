/*
 * Tells whether a read range lies within a file, from numbers alone, without touching the file.
 */
#include "io/readable_file.h"

namespace quarlex {

Status CheckReadRange(const std::string& path, int64_t length, int64_t position,
                      size_t size) {
  if (position < 0) {
    return Error{"read", path, "negative position " + std::to_string(position)};
  }
  // The first test keeps length - position from going negative; adding position and size could
  // overflow.
  if (position > length ||
      static_cast<uint64_t>(size) > static_cast<uint64_t>(length - position)) {
    return Error{"read", path,
                 std::to_string(size) + " bytes at offset " + std::to_string(position) +
                     " run past the end of the " + std::to_string(length) + "-byte file"};
  }
  return Status::Ok();
}

}  // namespace quarlex
