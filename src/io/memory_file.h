// A ReadableFile over bytes in memory: for tests, fuzzing and benchmarks.
// Same exact-read contract as the system's files.
#ifndef QUARLEX_IO_MEMORY_FILE_H_
#define QUARLEX_IO_MEMORY_FILE_H_

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/readable_file.h"

namespace quarlex {

class MemoryReadableFile : public ReadableFile {
 public:
  explicit MemoryReadableFile(std::vector<uint8_t> bytes, std::string path = "<memory>")
      : bytes_(std::move(bytes)), path_(std::move(path)) {}

  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }

  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    QUARLEX_RETURN_IF_ERROR(CheckReadRange(path_, Length(), position, out.size()));
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position, out.size());
    return Status::Ok();
  }

  const std::string& path() const override { return path_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string path_;
};

}  // namespace quarlex

#endif  // QUARLEX_IO_MEMORY_FILE_H_
