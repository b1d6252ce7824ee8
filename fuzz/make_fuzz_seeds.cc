// Writes the fuzz targets' seed corpora, made by the project's own
// compressor and archive writer:
//   make_fuzz_seeds DIR
// creates DIR/decompress_fuzzer, DIR/archive_directory_fuzzer,
// DIR/unpack_fuzzer and DIR/readable_file_fuzzer, each holding small valid
// inputs whose structure the fuzzer then mutates.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "base/coding.h"

namespace {

namespace fs = std::filesystem;
using quarlex::WriterEntry;
using quarlex::WriterOptions;

// Turns text into payload bytes as they are, with no terminating zero added.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// std::mt19937's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// every platform and the corpus is reproducible.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Payloads that exercise literals, short and long repeats, distance-0 runs
// of zeros and incompressible data.
std::vector<std::vector<uint8_t>> Payloads() {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(Bytes("a"));
  out.push_back(Bytes("abcabcabcabcabcabcabcabcabcabcabc"));
  out.push_back(std::vector<uint8_t>(300, 0));
  out.push_back(std::vector<uint8_t>(5000, 'x'));
  std::string text;
  for (int i = 0; i < 80; ++i) {
    text += "line " + std::to_string(i) + ": the quick brown fox\r\n";
  }
  out.push_back(Bytes(text));
  out.push_back(RandomBytes(700, 1));
  std::vector<uint8_t> mixed = RandomBytes(200, 2);
  mixed.insert(mixed.end(), mixed.begin(), mixed.end());  // a 200-byte repeat
  out.push_back(mixed);
  std::vector<uint8_t> far = RandomBytes(4200, 3);
  std::copy(far.begin(), far.begin() + 40, far.end() - 40);  // distance 4160
  out.push_back(far);
  return out;
}

std::vector<std::vector<WriterEntry>> Archives() {
  std::vector<std::vector<WriterEntry>> out;
  // Leaves compressed and size at their defaults; the two entries below that supply a ready-made
  // stream set both themselves.
  auto file = [](std::string name, std::vector<uint8_t> data) {
    WriterEntry e;
    e.name = std::move(name);
    e.kind = 1;
    e.data = std::move(data);
    return e;
  };
  auto dir = [](std::string name) {
    WriterEntry e;
    e.name = std::move(name);
    e.kind = 2;
    return e;
  };
  auto kind = [](std::string name, uint8_t k) {
    WriterEntry e;
    e.name = std::move(name);
    e.kind = k;
    return e;
  };
  const auto payloads = Payloads();

  out.push_back({file("a.txt", Bytes("hello"))});
  out.push_back({dir("data"), file("data\\a.txt", payloads[1])});
  out.push_back({dir("data"), dir("data\\texture"),
                 file("data\\texture\\b.bmp", payloads[3]),
                 file("data\\c.bin", payloads[5]), file("top.txt", payloads[4])});
  // Kinds other than 1 (file) and 2 (directory), up to the largest byte value, listed before an
  // ordinary file.
  out.push_back(
      {kind("zero", 0), kind("three", 3), kind("ff", 255), file("x", payloads[0])});
  out.push_back({file("", Bytes("empty name")), file("empty", {})});
  // Names stored with '/', which the directory fuzzer's plain walk expects the reader to return as
  // '\'.
  out.push_back({dir("d/e"), file("d/e/f.txt", payloads[2])});
  // The table holds a name's length in one byte, so 255 is the longest possible name.
  out.push_back({file(std::string(255, 'n'), payloads[6])});
  std::vector<WriterEntry> many;
  many.push_back(dir("many"));
  for (int i = 0; i < 40; ++i) {
    many.push_back(file("many\\" + std::to_string(i), Bytes(std::to_string(i))));
  }
  out.push_back(many);
  // Stored as given: a stream that decodes to a longer run.
  WriterEntry raw;
  raw.name = "raw.bin";
  raw.kind = 1;
  raw.data = {0x02, 0x41, 0x01, 0xF0};
  raw.compressed = true;
  // The decoded size must be given by hand for a ready-made stream. 18 stays within the bound of 8
  // bytes per stored byte: 4 * 8 = 32.
  raw.size = 18;
  out.push_back({raw});
  // Stored with literals only, the largest valid encoding.
  WriterEntry stored;
  stored.name = "stored.bin";
  stored.kind = 1;
  stored.data = quarlex::StoreEntry(payloads[7]);
  stored.compressed = true;
  // The size of the payload, 4200 bytes, not of the longer encoded stream in data.
  stored.size = static_cast<int32_t>(payloads[7].size());
  out.push_back({stored});
  return out;
}

// A file that cannot be opened also returns false, since the stream is then already in a failed
// state. Binary mode keeps line-end bytes unchanged.
bool Write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path decompress = root / "decompress_fuzzer";
  const fs::path directory = root / "archive_directory_fuzzer";
  const fs::path unpack = root / "unpack_fuzzer";
  const fs::path reads = root / "readable_file_fuzzer";
  // Empties the four corpus directories first, so inputs a fuzzer has added there are lost too.
  // Anything else under DIR stays.
  for (const auto& d : {decompress, directory, unpack, reads}) {
    fs::remove_all(d);
    fs::create_directories(d);
  }

  int n = 0;
  for (const auto& payload : Payloads()) {
    // Three bytes of (output length - 1), the top bit asking for the
    // compressor's round trip, then the stream.
    bool round_trip = false;
    // The compressed stream goes first without the round trip, the literals-only one second with
    // it, so each payload gives two seeds.
    for (const auto& stream :
         {quarlex::CompressEntry(payload), quarlex::StoreEntry(payload)}) {
      // The target adds the one back: 300 zeros are stored as 299 and decode into 1 + 299 bytes.
      const uint32_t length = static_cast<uint32_t>(payload.size()) - 1;
      std::vector<uint8_t> seed;
      // Bit 23 lands in the top bit of the third byte, which the target tests and masks off the
      // length. With it, 299 (0x12B) becomes 0x80012B.
      quarlex::PutFixed24(seed, length | (round_trip ? 0x800000 : 0));
      round_trip = !round_trip;
      seed.insert(seed.end(), stream.begin(), stream.end());
      if (!Write(decompress / ("seed" + std::to_string(n++)), seed)) return 1;
    }
  }

  n = 0;
  for (const auto& entries : Archives()) {
    // Each archive is written twice: with the writer's defaults, then with leading bytes, another
    // separator and footer filler, none of which should change the entries read.
    for (int variant = 0; variant < 2; ++variant) {
      WriterOptions options;
      if (variant == 1) {
        options.leading_bytes = 5;
        options.separator = 0x7F;
        options.footer_filler[0] = 0xAB;
        // The unpack target takes its options from the archive's last byte; there, 0xCD means
        // Windows name rules, no skip_identical and 2 + 3 = 5 threads.
        options.footer_filler[2] = 0xCD;
      }
      auto archive = quarlex::BuildArchive(entries, options);
      if (!archive.ok()) {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", archive.error().ToString().c_str());
        return 1;
      }
      const std::string name = "seed" + std::to_string(n++) + ".grf";
      // Both targets take a whole archive as their input, so they share the same seeds.
      if (!Write(directory / name, *archive) || !Write(unpack / name, *archive)) {
        return 1;
      }
    }
  }
  // File lengths around the 64 KiB read buffer, and reads that cross it:
  // small sequential reads, large ones (kind bit 1: in 4 KiB pages), reads
  // past the end.
  struct Read {
    uint8_t kind;
    // Written as three bytes, so it must stay below 2^24. It has no effect when kind bit 0 is set.
    uint32_t position;
    uint16_t size;
  };
  // The order matters, as reads with kind bit 0 set continue from the one before. {0, 65530, 12}
  // crosses offset 65536, and {2, 0, 16} asks for exactly 16 * 4096 = 65536 bytes.
  const std::vector<Read> reads_list = {
      {0, 0, 15}, {1, 0, 1}, {1, 0, 4},  {1, 0, 4000}, {0, 65530, 12},  {3, 0, 17},
      {2, 0, 16}, {1, 0, 3}, {2, 1, 17}, {3, 0, 1},    {0, 199990, 20}, {0, 70000, 0},
  };
  n = 0;
  // Gives files of 0, 104, 65536, 65544, 200000 and 327680 bytes. 40960 is the largest value the
  // target's modulo 40961 leaves unchanged. At 200000 bytes, the read of 20 at 199990 runs past
  // the end.
  for (uint16_t steps : {0, 13, 8192, 8193, 25000, 40960}) {  // x 8 bytes
    std::vector<uint8_t> seed;
    quarlex::PutFixed16(seed, steps);
    for (const Read& r : reads_list) {
      // Fields are written one by one, 1 + 3 + 2 = 6 bytes per read, so struct padding never
      // reaches the seed.
      seed.push_back(r.kind);
      quarlex::PutFixed24(seed, r.position);
      quarlex::PutFixed16(seed, r.size);
    }
    if (!Write(reads / ("seed" + std::to_string(n++)), seed)) return 1;
  }
  return 0;
}
