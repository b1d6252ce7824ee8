// Archives of two unusual shapes for the whole-unpack benchmarks.
//
//   make_bench_archives one-directory ARCHIVE [FILES]
//     FILES [32766] small files (256 bytes to 4 KiB: images and tables, as a
//     game client's sprite folders hold) in the one directory "sprite", the
//     most entries an archive can hold with that directory.
//
//   make_bench_archives memory ARCHIVE [DIRECTORIES]
//     The buffers' worst case, in each of DIRECTORIES [1] directories: entry
//     "a.bin" with 256 MiB of compressed data that decodes to 1 byte, and
//     entry "b.bin" with about 32 MiB that decodes to 256 MiB (each
//     back-reference at its longest). All pairs point at the same two data
//     blocks, which the format allows, so the archive stays at 288 MiB
//     whatever the count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "base/coding.h"
#include "tools/client_corpus.h"

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

int OneDirectory(const std::string& path, int files) {
  std::vector<quarlex::WriterEntry> entries;
  entries.push_back({.name = "sprite", .kind = 2});
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < files; ++i) {
    char name[64];
    quarlex::WriterEntry e;
    if (i % 2 == 0) {
      const int side = 8 + static_cast<int>(next() % 29);  // 8..36 px: 0.3 to 4 KiB
      std::snprintf(name, sizeof name, "sprite\\s%05d.bmp", i);
      e.data = quarlex::GenerateBmp(side, side, next());
    } else {
      std::snprintf(name, sizeof name, "sprite\\s%05d.act", i);
      e.data = quarlex::GenerateTable(256 + next() % 3841, next());
    }
    e.name = name;
    entries.push_back(std::move(e));
  }
  auto image = quarlex::BuildArchive(entries);
  if (!image.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), image.error().ToString().c_str());
    return 1;
  }
  if (!WriteFile(path, *image)) {
    std::fprintf(stderr, "write '%s' failed\n", path.c_str());
    return 1;
  }
  std::printf("%s: %zu entries, %zu bytes\n", path.c_str(), entries.size(),
              image->size());
  return 0;
}

// One table record. The writer cannot make these: records share data.
void PutRecord(std::vector<uint8_t>& table, const std::string& name, uint8_t kind,
               uint32_t offset, uint32_t compressed_size, uint32_t size) {
  table.push_back(static_cast<uint8_t>(name.size()));
  table.push_back(kind);
  quarlex::PutFixed32(table, offset);
  quarlex::PutFixed32(table, compressed_size);
  quarlex::PutFixed32(table, size);
  const std::string stored = quarlex::EncodeName(name);
  table.insert(table.end(), stored.begin(), stored.end());
  table.push_back(0);
}

int Memory(const std::string& path, int directories) {
  constexpr uint32_t kMiB = 1u << 20;
  constexpr uint32_t kSizeA = 1, kCompressedA = 256 * kMiB, kSizeB = 256 * kMiB;
  // A: a literal zero fills its one byte; the rest of its input is never
  // needed but must be read. B: a literal, then back-references of distance
  // 1 and length 17 until 256 MiB are out.
  std::vector<uint8_t> b{0xFE, 0x00};
  uint64_t out = 1;
  for (int item = 1; out < kSizeB; ++item) {
    if (item % 8 == 0) b.push_back(0xFF);
    b.push_back(0x01);
    b.push_back(0xF0);
    out += 17;
  }
  std::vector<uint8_t> archive(1 + size_t{kCompressedA}, 0);  // one leading byte, then A
  const uint32_t offset_a = 1;
  const auto offset_b = static_cast<uint32_t>(archive.size());
  archive.insert(archive.end(), b.begin(), b.end());
  std::vector<uint8_t> table;
  for (int d = 0; d < directories; ++d) {
    const std::string dir = "pair" + std::to_string(d);
    PutRecord(table, dir, 2, 0, 0, 0);
    PutRecord(table, dir + "\\a.bin", 1, offset_a, kCompressedA, kSizeA);
    PutRecord(table, dir + "\\b.bin", 1, offset_b, static_cast<uint32_t>(b.size()),
              kSizeB);
  }
  const auto table_offset = static_cast<uint32_t>(archive.size());
  archive.insert(archive.end(), table.begin(), table.end());
  quarlex::PutFixed32(archive, table_offset);
  quarlex::PutFixed16(archive, 0);  // never read
  quarlex::PutFixed16(archive, static_cast<uint16_t>(3 * directories));
  archive.push_back(0);
  if (!WriteFile(path, archive)) {
    std::fprintf(stderr, "write '%s' failed\n", path.c_str());
    return 1;
  }
  std::printf("%s: %d entries, a.bin %u -> %u bytes, b.bin %zu -> %u bytes\n",
              path.c_str(), 3 * directories, kCompressedA, kSizeA, b.size(), kSizeB);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || argc > 4 || (mode != "one-directory" && mode != "memory")) {
    std::fprintf(stderr,
                 "usage: %s one-directory ARCHIVE [FILES]\n"
                 "       %s memory ARCHIVE [DIRECTORIES]\n",
                 argv[0], argv[0]);
    return 2;
  }
  if (mode == "one-directory") {
    const int files = argc > 3 ? std::atoi(argv[3]) : 32766;
    if (files < 1 || files > 32766) {
      std::fprintf(stderr, "FILES must be 1 to 32766\n");
      return 2;
    }
    return OneDirectory(argv[2], files);
  }
  const int directories = argc > 3 ? std::atoi(argv[3]) : 1;
  if (directories < 1 || directories > 1000) {
    std::fprintf(stderr, "DIRECTORIES must be 1 to 1000\n");
    return 2;
  }
  return Memory(argv[2], directories);
}
