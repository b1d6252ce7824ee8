// Fuzz target: the SequentialReader, with its read buffer, over the POSIX
// ReadableFile, against plain reads of the MemoryReadableFile, on files of
// up to 320 KiB (five times the buffer) and any sequence of reads.
//
// Input layout: two bytes that choose the file's length in 8-byte steps
// (its bytes are a fixed pattern), then reads of 6 bytes each:
//   byte 0      bit 0: go on from the previous read (1), or move to the
//               position first (0); bit 1: the size is counted in 4 KiB
//               pages rather than bytes
//   bytes 1..3  the position to move to, which may lie past the end
//   bytes 4..5  the size
// Oracle: every read succeeds or fails alike in the reader, in the POSIX
// file's own ReadAt when moving and in the memory file, and a successful
// read delivers the same bytes. ASan catches any access outside the buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/coding.h"
#include "fuzz/fuzz_check.h"
#include "io/memory_file.h"
#include "io/sequential_reader.h"
#include "platform/file_services.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  }
  return bytes;
}

const fs::path& ScratchFile() {
  static const fs::path path = [] {
    const fs::path base =
        fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path p = base / ("quarlex-read-fuzz-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove(ScratchFile(), ignored);
    });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t length = (size_t{quarlex::DecodeFixed16(data)} % 40961) * 8;
  const std::vector<uint8_t> content = Pattern(length);
  {
    std::ofstream f(ScratchFile(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
    QUARLEX_FUZZ_CHECK(static_cast<bool>(f), "cannot write the scratch file");
  }
  static std::unique_ptr<quarlex::FileServices> files = quarlex::NewDefaultFileServices();
  auto opened = files->OpenForReading(ScratchFile().string());
  QUARLEX_FUZZ_CHECK(opened.ok(), "cannot open the scratch file");
  // The open file stays readable; nothing is left behind by a worker that
  // is stopped before it exits.
  std::error_code ignored;
  fs::remove(ScratchFile(), ignored);
  quarlex::ReadableFile& real = **opened;
  quarlex::MemoryReadableFile plain(content);
  QUARLEX_FUZZ_CHECK(real.Length() == plain.Length(), "lengths differ");
  quarlex::SequentialReader reader(real, 0);
  int64_t next = 0;  // where the reader goes on, in the plain file

  for (size_t at = 2; at + 6 <= size; at += 6) {
    const uint8_t kind = data[at];
    const int64_t position = quarlex::DecodeFixed24(data + at + 1);
    size_t count = quarlex::DecodeFixed16(data + at + 4);
    if (kind & 2) count = (count % 96) * 4096;
    std::vector<uint8_t> a(count, 0xAA), b(count, 0x55);
    if (!(kind & 1)) {
      std::vector<uint8_t> c(count, 0x33);
      const quarlex::Status sc = real.ReadAt(position, c);
      const quarlex::Status sb = plain.ReadAt(position, b);
      QUARLEX_FUZZ_CHECK(sc.ok() == sb.ok(), "the files disagree on a read");
      QUARLEX_FUZZ_CHECK(!sc.ok() || c == b, "the files deliver different bytes");
      reader.Seek(position);
      next = position;
    }
    const quarlex::Status sa = reader.ReadNext(a);
    const quarlex::Status sb = plain.ReadAt(next, b);
    QUARLEX_FUZZ_CHECK(sa.ok() == sb.ok(), "the reader and the file disagree");
    if (sa.ok()) {
      QUARLEX_FUZZ_CHECK(a == b, "the reader delivers other bytes");
      next += static_cast<int64_t>(count);
    } else {
      // After a failed read the position is unspecified: start over from a
      // known one in both.
      QUARLEX_FUZZ_CHECK(!sa.error().reason.empty(), "a failure without a reason");
      reader.Seek(0);
      next = 0;
    }
  }
  return 0;
}
