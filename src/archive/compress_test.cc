/*
 * Encodes inputs and checks that both decoders restore them exactly. A shared helper does the
 * comparing; the tests supply random bytes, the project's own sources and generated client data.
 * An encoding of literals only would pass a round trip too, so separate size checks show that
 * matches are really found. The random engine is seeded with a constant and passed by reference,
 * so the order of calls decides the data.
 */
#include "archive/compress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/decompress.h"
#include "tools/client_corpus.h"

namespace quarlex {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes with both decoders and checks each gives back `data`.
void ExpectRoundTrip(const Bytes& data, const Bytes& encoded) {
  if (data.empty()) {
    EXPECT_TRUE(encoded.empty());
    return;
  }
  // The fills differ so that a byte both decoders leave unwritten cannot match `data` in both.
  Bytes fast(data.size(), 0xAA), reference(data.size(), 0x55);
  Status s = DecompressEntry(encoded, fast);
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  s = DecompressEntryReference(encoded, reference);
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  EXPECT_TRUE(fast == data) << "fast decoder differs";
  EXPECT_TRUE(reference == data) << "reference decoder differs";
}

Bytes Random(size_t n, std::mt19937& rng, int alphabet = 256) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % alphabet);
  return out;
}

// Text-like data whose repeats sit at chosen distances, some just inside
// and some just outside the 4095-byte window.
Bytes RepeatsAt(std::mt19937& rng, size_t n) {
  Bytes out = Random(std::min<size_t>(n, 64), rng, 4);
  // Distances below 8, from 8 to 15 and from 16 up take different copy paths in the fast decoder.
  const size_t distances[] = {1, 2, 3, 7, 8, 9, 16, 17, 100, 4094, 4095, 4096, 4097};
  while (out.size() < n) {
    size_t d = distances[rng() % std::size(distances)];
    // Lengths run from 1 to 40, past the 17 one reference can hold: 40 needs at least three, such
    // as 17 + 17 + 6.
    size_t len = 1 + rng() % 40;
    for (size_t i = 0; i < len && out.size() < n; ++i) {
      // The size is read again for each byte, so a distance shorter than `len` repeats bytes just
      // appended.
      out.push_back(out.size() >= d ? out[out.size() - d] : static_cast<uint8_t>(rng()));
    }
    // This may follow the last repeat, so the result can hold n + 1 bytes.
    if (rng() % 4 == 0) out.push_back(static_cast<uint8_t>(rng()));
  }
  return out;
}

TEST(CompressEntryTest, RoundTripsRandomData) {
  std::mt19937 rng(99);
  std::vector<Bytes> inputs;
  for (size_t n : {0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 18, 100, 4095, 4096, 4097, 70000}) {
    inputs.push_back(Random(n, rng));
    inputs.push_back(Random(n, rng, 2));
    inputs.push_back(Bytes(n, 0));
    inputs.push_back(RepeatsAt(rng, n));
  }
  for (int i = 0; i < 200; ++i) inputs.push_back(RepeatsAt(rng, rng() % 20000));
  for (const Bytes& data : inputs) {
    SCOPED_TRACE("size " + std::to_string(data.size()));
    ExpectRoundTrip(data, CompressEntry(data));
    ExpectRoundTrip(data, StoreEntry(data));
  }
}

TEST(CompressEntryTest, StoreEntryIsLiteralsOnly) {
  for (size_t n : {1, 8, 9, 1000}) {
    Bytes data(n, 'x');
    Bytes stored = StoreEntry(data);
    // Each started group of 8 costs one flag byte: 9 literals take 9 + 2 = 11 bytes.
    EXPECT_EQ(stored.size(), n + (n + 7) / 8);
    for (size_t i = 0; i < stored.size(); i += 9) EXPECT_EQ(stored[i], 0);
  }
}

TEST(CompressEntryTest, RoundTripsAndShrinksTheProjectSources) {
  const char* root = std::getenv("QUARLEX_SOURCE_DIR");
  // Stops here on null, before a path is built from it.
  ASSERT_NE(root, nullptr) << "QUARLEX_SOURCE_DIR is not set";
  Bytes all;
  int files = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(root) / "src")) {
    const auto ext = item.path().extension();
    if (!item.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    std::ifstream in(item.path(), std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(item.path().string());
    ExpectRoundTrip(data, CompressEntry(data));
    all.insert(all.end(), data.begin(), data.end());
    ++files;
  }
  ASSERT_GT(files, 5);
  // Joined, the sources also offer matches across file boundaries.
  Bytes encoded = CompressEntry(all);
  ExpectRoundTrip(all, encoded);
  // Source text is repetitive: a working match finder saves well over a third.
  EXPECT_LT(encoded.size(), all.size() * 6 / 10);
}

TEST(CompressEntryTest, RoundTripsGeneratedClientData) {
  std::vector<Bytes> inputs = {GenerateBmp(1, 1, 1), GenerateBmp(200, 150, 2),
                               GenerateBmp(37, 300, 3), GenerateText(50000, 4),
                               GenerateTable(40000, 5)};
  for (const Bytes& data : inputs) {
    SCOPED_TRACE("size " + std::to_string(data.size()));
    const Bytes encoded = CompressEntry(data);
    ExpectRoundTrip(data, encoded);
    // Literals alone add a byte for every 8, so a short input with few repeats may grow.
    if (data.size() > 1000) {
      EXPECT_LT(encoded.size(), data.size());
    }
  }
}

}  // namespace
}  // namespace quarlex
