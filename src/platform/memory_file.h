// A ReadableFile over bytes in memory: for tests, fuzzing and benchmarks.
// Same exact-read contract as the real files.
#ifndef QUARLEX_PLATFORM_MEMORY_FILE_H_
#define QUARLEX_PLATFORM_MEMORY_FILE_H_

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_services.h"

namespace quarlex {

// Both reads share one position: ReadAt sets it and then reads through ReadNext, so a later
// ReadNext goes on from where ReadAt ended.
class MemoryReadableFile : public ReadableFile {
 public:
  explicit MemoryReadableFile(std::vector<uint8_t> bytes,
                              std::string path = "<memory>")
      : bytes_(std::move(bytes)), path_(std::move(path)) {}

  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }

  Status ReadAt(int64_t position, std::span<uint8_t> out) override {
    if (position < 0) {
      return Error{"read", path_, "negative position " + std::to_string(position)};
    }
    // Moved before the range is checked, so a ReadAt past the end fails but still leaves the
    // position there.
    position_ = position;
    return ReadNext(out);
  }

  Status ReadNext(std::span<uint8_t> out) override {
    const int64_t length = Length();
    // Compares with what is left instead of adding size to position, which could overflow. With 10
    // bytes and position 8, two bytes fit and three fail, copying nothing.
    if (position_ > length ||
        static_cast<int64_t>(out.size()) > length - position_) {
      return Error{"read", path_,
                   std::to_string(out.size()) + " bytes at offset " +
                       std::to_string(position_) + " run past the end of the " +
                       std::to_string(length) + "-byte file"};
    }
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position_, out.size());
    position_ += static_cast<int64_t>(out.size());
    return Status::Ok();
  }

  const std::string& path() const override { return path_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string path_;
  int64_t position_ = 0;
};

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_MEMORY_FILE_H_
