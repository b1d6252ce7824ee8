#include "archive/decompress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/entry_stream.h"
#include "io/memory_file.h"
#include "tools/client_corpus.h"

namespace quarlex {
namespace {

using Bytes = std::vector<uint8_t>;
using Decoder = std::function<Status(std::span<const uint8_t>, std::span<uint8_t>)>;

struct NamedDecoder {
  const char* name;
  Decoder decode;
};

// What a streamed decode gave: every output byte, taken or still pending
// (on failure, those decoded before it), and the outcome.
struct Streamed {
  Bytes out;
  Status status;
};

// Decodes `in` with an EntryDecoder of `chunk_size`, feeding it pieces of
// the sizes that `next_piece` returns (at least 1) and taking the output
// whenever the pending output is full, as the file pass does. Checks the
// decoder's contract after every call.
// With `reused`, decodes with that decoder (of `chunk_size`) after a Reset.
Streamed DecodeStreamed(std::span<const uint8_t> in, size_t out_size, size_t chunk_size,
                        const std::function<size_t()>& next_piece,
                        EntryDecoder* reused = nullptr) {
  Streamed result;
  std::optional<EntryDecoder> own;
  if (reused == nullptr) {
    own.emplace(static_cast<int64_t>(out_size), chunk_size);
  } else {
    reused->Reset(static_cast<int64_t>(out_size));
  }
  EntryDecoder& decoder = reused == nullptr ? *own : *reused;
  auto take_pending = [&] {
    const auto pending = decoder.pending_output();
    result.out.insert(result.out.end(), pending.begin(), pending.end());
  };
  size_t pos = 0;
  while (!decoder.complete()) {
    if (decoder.pending_output().size() == chunk_size) {
      take_pending();
      decoder.TakeOutput();
      EXPECT_TRUE(decoder.pending_output().empty());
    }
    const size_t piece = std::min(next_piece(), in.size() - pos);
    if (piece == 0 && decoder.needs_input()) {
      result.status = decoder.InputEnded();
      take_pending();
      return result;
    }
    const Result<size_t> used = decoder.Feed(in.subspan(pos, piece));
    if (!used.ok()) {
      result.status = used.error();
      // A failed decoder stays failed, with the same reason.
      EXPECT_EQ(decoder.InputEnded(), used.error());
      const Result<size_t> again = decoder.Feed(in.subspan(pos));
      EXPECT_FALSE(again.ok());
      if (!again.ok()) {
        EXPECT_EQ(again.error(), used.error());
      }
      take_pending();
      return result;
    }
    const size_t pending = decoder.pending_output().size();
    EXPECT_LE(*used, piece);
    EXPECT_LE(pending, chunk_size);
    if (*used < piece) {
      EXPECT_TRUE(decoder.complete() || pending == chunk_size)
          << "input left over with room for output, at input byte " << pos;
    }
    if (!decoder.complete() && pending < chunk_size) {
      EXPECT_TRUE(decoder.needs_input()) << "at input byte " << pos;
    }
    EXPECT_EQ(decoder.decoded(), static_cast<int64_t>(result.out.size() + pending));
    pos += *used;
    EXPECT_EQ(decoder.consumed(), static_cast<int64_t>(pos));
  }
  // A complete entry takes no more input and decodes nothing more.
  const size_t pending = decoder.pending_output().size();
  const Result<size_t> after = decoder.Feed(in.subspan(pos));
  EXPECT_TRUE(after.ok() && *after == 0);
  EXPECT_EQ(decoder.pending_output().size(), pending);
  take_pending();
  EXPECT_FALSE(decoder.needs_input());
  EXPECT_EQ(result.out.size(), out_size);
  return result;
}

// The streamed decoder behind the whole-buffer signature, so that the
// tables below run on it too.
template <size_t kChunkSize, size_t kPiece>
Status StreamedDecode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Streamed streamed = DecodeStreamed(in, out.size(), kChunkSize, [] { return kPiece; });
  std::copy(streamed.out.begin(), streamed.out.end(), out.begin());
  return streamed.status;
}

// The entry stream behind the whole-buffer signature: `in` as an entry of
// an archive that ends with it, read in kRead-byte pieces, decoded in
// kChunk-byte chunks.
template <size_t kChunk, size_t kRead>
Status EntryStreamDecode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Bytes file(5, 0xEE);
  file.insert(file.end(), in.begin(), in.end());
  ArchiveEntry entry;
  entry.Kind = kEntryFile;
  entry.Offset = 5;
  entry.CompressedSize = static_cast<int32_t>(in.size());
  entry.Size = static_cast<int32_t>(out.size());
  if (in.empty()) entry.CompressedSize = 1;  // past the end: no bytes to read
  const MemoryReadableFile archive(std::move(file));
  EntryStream stream(kChunk, kRead);
  size_t at = 0;
  return stream.Decode(archive, entry, [&](std::span<const uint8_t> piece) {
    std::copy(piece.begin(), piece.end(), out.begin() + static_cast<ptrdiff_t>(at));
    at += piece.size();
    return Status::Ok();
  });
}

const NamedDecoder kDecoders[] = {
    {"entry stream, 64 KiB chunks, 4 KiB reads", EntryStreamDecode<64 * 1024, 4096>},
    {"entry stream, 3-byte chunks, 1-byte reads", EntryStreamDecode<3, 1>},
    {"fast", DecompressEntry},
    {"reference", DecompressEntryReference},
    {"streamed, 3-byte chunks, 1-byte input pieces", StreamedDecode<3, 1>},
    {"streamed, 1-byte chunks, 2-byte input pieces", StreamedDecode<1, 2>},
    {"streamed, default chunks, whole input",
     StreamedDecode<EntryDecoder::kDefaultChunkSize, SIZE_MAX>},
};

// Output buffers start out holding garbage, so that a decoder relying on a
// zero-filled buffer (or leaving bytes unwritten) shows up.
Bytes Garbage(size_t n, uint8_t value = 0xCC) { return Bytes(n, value); }

// 4095 literal bytes followed by a back-reference of distance 4095, length 17.
Bytes FarReferenceInput() {
  Bytes in;
  for (int i = 0; i < 4095; ++i) {
    if (i % 8 == 0) in.push_back(i + 8 <= 4095 ? 0x00 : 0x80);
    in.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
  in.push_back(0xFF);
  in.push_back(0xFF);
  return in;
}

Bytes FarReferenceOutput() {
  Bytes out;
  for (int i = 0; i < 4095; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 3));
  for (int i = 0; i < 17; ++i) out.push_back(out[i]);
  return out;
}

Bytes Repeat(const Bytes& pattern, size_t n) {
  Bytes out;
  while (out.size() < n) out.push_back(pattern[out.size() % pattern.size()]);
  return out;
}

struct ExampleCase {
  const char* what;
  Bytes in;
  size_t out_size;
  Bytes expected;
};

// `literals` literal bytes (a multiple of 8; byte i is i * 5 + 1), then a
// group of references that reach before the start, then padding: a stream
// whose output ends among the literals decodes, as the references past its
// end are never read.
Bytes LiteralsThenTooFar(size_t literals) {
  Bytes in;
  for (size_t i = 0; i < literals; ++i) {
    if (i % 8 == 0) in.push_back(0x00);
    in.push_back(static_cast<uint8_t>(i * 5 + 1));
  }
  in.push_back(0xFF);
  for (int i = 0; i < 8; ++i) in.insert(in.end(), {0xFF, 0xFF});
  in.resize(in.size() + 40, 0);
  return in;
}

Bytes LiteralsOut(size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i * 5 + 1));
  return out;
}

TEST(DecompressEntryTest, WorkedExamples) {
  const ExampleCase cases[] = {
      {"too-far references just past the output's end", LiteralsThenTooFar(304), 300,
       LiteralsOut(300)},
      {"too-far references well past the output's end", LiteralsThenTooFar(312), 300,
       LiteralsOut(300)},
      {"too-far references right at the output's end", LiteralsThenTooFar(3000), 3000,
       LiteralsOut(3000)},
      {"literal then distance 1 length 17",
       {0x02, 0x41, 0x01, 0xF0},
       18,
       Bytes(18, 0x41)},
      {"flag 0 and eight literals",
       {0x00, 1, 2, 3, 4, 5, 6, 7, 8},
       8,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"reference cut at the output length", {0x02, 0x41, 0x01, 0xF0}, 5, Bytes(5, 0x41)},
      {"output full in mid-group, rest ignored",
       {0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66},
       3,
       {0x61, 0x62, 0x63}},
      {"output full in mid-group needs no further input",
       {0x00, 0x61, 0x62, 0x63},
       3,
       {0x61, 0x62, 0x63}},
      {"ninth input item is the next flag byte",
       {0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x01, 0x01, 0x10},
       11,
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x48, 0x48, 0x48}},
      {"distance 4095 length 17 after 4095 bytes", FarReferenceInput(), 4112,
       FarReferenceOutput()},
      {"distance 0 writes zeros", {0x02, 0x41, 0x00, 0x00}, 3, {0x41, 0x00, 0x00}},
      {"distance 3 repeats three bytes",
       {0x08, 0x61, 0x62, 0x63, 0x03, 0xF0},
       20,
       Repeat({0x61, 0x62, 0x63}, 20)},
      {"output of one byte", {0x00, 0x5A}, 1, {0x5A}},
  };
  for (const auto& decoder : kDecoders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(decoder.name) + ": " + c.what);
      Bytes out = Garbage(c.out_size);
      Status status = decoder.decode(c.in, out);
      ASSERT_TRUE(status.ok()) << status.error().ToString();
      EXPECT_EQ(out, c.expected);
    }
  }
}

struct FailureCase {
  const char* what;
  Bytes in;
  size_t out_size;
  std::string reason_part;  // positions the reason must name
};

Bytes LongStreamWithBadReference() {
  // Long enough for the fast path: 64 literals, then distance 100 at 64.
  Bytes in;
  for (int g = 0; g < 8; ++g) {
    in.push_back(0x00);
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(g * 8 + i));
  }
  in.insert(in.end(), {0x01, 100, 0x00});
  in.resize(in.size() + 40, 0);
  return in;
}

TEST(DecompressEntryTest, FailuresNamePositions) {
  const FailureCase cases[] = {
      {"reference at output 0",
       {0x01, 0x01, 0x00},
       4,
       "input byte 1 reaches 1 bytes back from output position 0"},
      {"reference one byte too far",
       {0x04, 0x41, 0x42, 0x03, 0x00},
       6,
       "input byte 3 reaches 3 bytes back from output position 2"},
      {"reference too far in a long stream", LongStreamWithBadReference(), 1000,
       "input byte 73 reaches 100 bytes back from output position 64"},
      {"empty input", {}, 1, "input ends at byte 0 with 0 of 1"},
      {"literals end early", {0x00, 0x41}, 2, "input ends at byte 2 with 1 of 2"},
      {"reference cut in half",
       {0x02, 0x41, 0x01},
       5,
       "input ends at byte 2 with 1 of 5"},
      {"flag byte missing after a full group",
       {0x00, 1, 2, 3, 4, 5, 6, 7, 8},
       9,
       "input ends at byte 9 with 8 of 9"},
  };
  for (const auto& decoder : kDecoders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(decoder.name) + ": " + c.what);
      Bytes out = Garbage(c.out_size);
      Status status = decoder.decode(c.in, out);
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().reason.find(c.reason_part), std::string::npos)
          << status.error().ToString();
    }
  }
}

// Random streams that mostly decode (references reach only into what has
// been written) but now and then break a rule, cut off at random lengths.
Bytes RandomStream(std::mt19937& rng, size_t out_size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> percent(0, 99);
  Bytes in;
  size_t pos = 0;
  const int literal_bias = percent(rng);   // how often a bit is a literal
  const bool hostile = percent(rng) < 15;  // may reach before the start
  while (pos < out_size + 20) {
    size_t flag_at = in.size();
    in.push_back(0);
    uint8_t flags = 0;
    for (int item = 0; item < 8; ++item) {
      if (percent(rng) < literal_bias) {
        in.push_back(byte(rng));
        ++pos;
        continue;
      }
      flags |= 1 << item;
      size_t length = 2 + byte(rng) % 16;
      size_t max_distance = std::min<size_t>(pos, 4095);
      size_t distance;
      int kind = percent(rng);
      if (hostile && kind < 1) {
        distance = std::min<size_t>(pos + 1 + byte(rng), 4095);  // too far
      } else if (kind < 40) {
        distance = std::min<size_t>(max_distance, byte(rng) % 20);  // overlaps
      } else {
        distance = max_distance == 0
                       ? 0
                       : std::uniform_int_distribution<size_t>(0, max_distance)(rng);
      }
      in.push_back(distance & 0xFF);
      in.push_back(static_cast<uint8_t>(((length - 2) << 4) | (distance >> 8)));
      pos += length;
    }
    in[flag_at] = flags;
  }
  if (percent(rng) < 10)
    in.resize(std::uniform_int_distribution<size_t>(0, in.size())(rng));
  return in;
}

void ExpectSameAsReference(std::span<const uint8_t> in, size_t out_size) {
  Bytes fast = Garbage(out_size, 0xAA);
  Bytes reference = Garbage(out_size, 0x55);
  Status fast_status = DecompressEntry(in, fast);
  Status reference_status = DecompressEntryReference(in, reference);
  ASSERT_EQ(fast_status.ok(), reference_status.ok())
      << (fast_status.ok() ? reference_status : fast_status).error().ToString();
  if (fast_status.ok()) {
    ASSERT_EQ(fast, reference);
  } else {
    ASSERT_EQ(fast_status.error(), reference_status.error());
  }
}

TEST(DecompressEntryTest, FastDecoderMatchesReferenceOnRandomStreams) {
  std::mt19937 rng(20261218);
  int decoded = 0;
  for (int round = 0; round < 6000; ++round) {
    // Sizes around and well past the fast path's 143-byte group bound.
    size_t out_size = round % 3 == 0
                          ? std::uniform_int_distribution<size_t>(1, 300)(rng)
                          : std::uniform_int_distribution<size_t>(1, 6000)(rng);
    Bytes in = RandomStream(rng, out_size);
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectSameAsReference(in, out_size);
    Bytes probe(out_size);
    if (DecompressEntryReference(in, probe).ok()) ++decoded;
  }
  // The generator must exercise the success path, not only failures.
  EXPECT_GT(decoded, 6000 / 2);
}

TEST(DecompressEntryTest, FastDecoderMatchesReferenceOnNoise) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    Bytes in(std::uniform_int_distribution<size_t>(0, 400)(rng));
    for (auto& b : in) b = byte(rng);
    // Small distances keep some noise streams decodable.
    if (round % 2)
      for (size_t i = 1; i < in.size(); i += 2) in[i] &= 0xF0;
    size_t out_size = std::uniform_int_distribution<size_t>(1, 3000)(rng);
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectSameAsReference(in, out_size);
  }
}

// Every short distance (where copies overlap their own output) with every
// length, both before and after the first 4095 output bytes, and with the
// reference at each place in its group, so that each way of building a
// repeated pattern is compared with the byte loop.
TEST(DecompressEntryTest, FastDecoderMatchesReferenceOnEveryShortDistance) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t prefix : {size_t{24}, size_t{4104}}) {  // whole groups
    for (size_t distance = 0; distance <= 24; ++distance) {
      for (size_t length = 2; length <= 17; ++length) {
        for (int slot = 0; slot < 8; slot += 3) {
          Bytes in;
          for (size_t i = 0; i < prefix; ++i) {
            if (i % 8 == 0) in.push_back(0x00);
            in.push_back(static_cast<uint8_t>(byte(rng)));
          }
          // Groups of literals around one reference at `slot`, repeated so
          // that the stream runs well past the fast path's bounds.
          for (int group = 0; group < 40; ++group) {
            in.push_back(static_cast<uint8_t>(1 << slot));
            for (int item = 0; item < 8; ++item) {
              if (item == slot) {
                in.push_back(static_cast<uint8_t>(distance));
                in.push_back(static_cast<uint8_t>((length - 2) << 4));
              } else {
                in.push_back(static_cast<uint8_t>(byte(rng)));
              }
            }
          }
          const size_t out_size = prefix + 40 * (7 + length);
          SCOPED_TRACE("prefix " + std::to_string(prefix) + " distance " +
                       std::to_string(distance) + " length " + std::to_string(length) +
                       " slot " + std::to_string(slot));
          ExpectSameAsReference(in, out_size);
          Bytes out(out_size);
          ASSERT_TRUE(DecompressEntryReference(in, out).ok());
        }
      }
    }
  }
}

TEST(DecompressEntryTest, MaxDecompressedSizeIsTight) {
  // A flag byte and eight longest references: the densest group there is.
  const Bytes in = {0xFF, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0,
                    0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0};
  for (const auto& decoder : kDecoders) {
    SCOPED_TRACE(decoder.name);
    Bytes out = Garbage(MaxDecompressedSize(in.size()));
    ASSERT_TRUE(decoder.decode(in, out).ok());
    EXPECT_EQ(out, Bytes(out.size(), 0));
    Bytes one_more = Garbage(MaxDecompressedSize(in.size()) + 1);
    EXPECT_FALSE(decoder.decode(in, one_more).ok());
  }
}

// Compares a streamed decode with the reference on the whole input: the
// same bytes on success; on failure the same reason, and the bytes decoded
// before it equal to the reference's.
void ExpectStreamedSameAsReference(std::span<const uint8_t> in, size_t out_size,
                                   size_t chunk_size,
                                   const std::function<size_t()>& next_piece,
                                   EntryDecoder* reused = nullptr) {
  Bytes reference = Garbage(out_size, 0x55);
  const Status reference_status = DecompressEntryReference(in, reference);
  const Streamed streamed = DecodeStreamed(in, out_size, chunk_size, next_piece, reused);
  ASSERT_EQ(streamed.status.ok(), reference_status.ok())
      << (streamed.status.ok() ? reference_status : streamed.status).error().ToString();
  if (reference_status.ok()) {
    ASSERT_EQ(streamed.out, reference);
  } else {
    ASSERT_EQ(streamed.status.error(), reference_status.error());
    ASSERT_LE(streamed.out.size(), out_size);
    ASSERT_TRUE(std::equal(streamed.out.begin(), streamed.out.end(), reference.begin()));
  }
}

// The largest output of the random streams below.
constexpr size_t kStreamSize = 9000;

// One compressed stream and the output size it is decoded into.
struct StreamCase {
  std::string what;
  Bytes in;
  size_t out_size;
};

// Content that the compressor turns into every kind of item: runs, short
// periods (overlapping copies), far repeats (distances near 4095), text,
// noise, and files of the generated client.
std::vector<std::pair<std::string, Bytes>> PlainContents() {
  std::vector<std::pair<std::string, Bytes>> contents;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  auto noise = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    return b;
  };
  // Each a little over two windows long, so that references reach back
  // across output chunks and across the history's refills.
  constexpr size_t kSize = 9000;
  contents.emplace_back("zeros", Bytes(kSize, 0));
  for (size_t period : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31}) {
    contents.emplace_back("period " + std::to_string(period),
                          Repeat(noise(period), kSize));
  }
  contents.emplace_back("noise", noise(kSize));
  // A block of noise repeated from just inside the window's reach.
  const Bytes block = noise(4090);
  Bytes far;
  for (int i = 0; i < 3; ++i) {
    far.insert(far.end(), block.begin(), block.end());
    far.push_back(static_cast<uint8_t>(i));
  }
  contents.emplace_back("noise repeated 4091 bytes apart", far);
  std::string text;
  const char* const words[] = {"sword ",   "shield ", "potion ", "the ",
                               "monster ", "\n",      "quest ",  "npc_"};
  while (text.size() < kSize) text += words[byte(rng) % 8];
  contents.emplace_back("text", Bytes(text.begin(), text.end()));

  CorpusOptions options;
  options.seed = 3;
  options.file_count = 40;
  options.total_bytes = int64_t{1} << 20;
  options.large_files = 0;
  int taken = 0;
  for (WriterEntry& file : GenerateClientCorpus(options)) {
    if (file.kind != 1 || file.data.size() < 3000 || taken == 8) continue;
    ++taken;
    if (file.data.size() > kSize) file.data.resize(kSize);
    contents.emplace_back("client file " + file.name, std::move(file.data));
  }
  return contents;
}

// Compressor output, stored (literal-only) streams, random streams, noise,
// damaged and cut-off streams, and output sizes shorter and longer than
// the streams hold.
const std::vector<StreamCase>& StreamCases() {
  static const std::vector<StreamCase> cases = [] {
    std::vector<StreamCase> out;
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const auto& [what, plain] : PlainContents()) {
      const Bytes packed = CompressEntry(plain);
      out.push_back({"compressed " + what, packed, plain.size()});
      out.push_back({"compressed " + what + ", output cut short", packed,
                     plain.size() * 2 / 3 + 1});
      out.push_back(
          {"compressed " + what + ", output too long", packed, plain.size() + 5});
      out.push_back({"compressed " + what + ", input cut off",
                     Bytes(packed.begin(), packed.begin() + packed.size() / 2 + 1),
                     plain.size()});
      Bytes damaged = packed;
      for (int i = 0; i < 6; ++i) {
        damaged[std::uniform_int_distribution<size_t>(0, damaged.size() - 1)(rng)] ^=
            static_cast<uint8_t>(1 + byte(rng) % 255);
      }
      out.push_back({"compressed " + what + ", damaged", damaged, plain.size()});
    }
    const Bytes plain = PlainContents()[0].second;
    out.push_back({"stored zeros", StoreEntry(plain), plain.size()});
    for (int i = 0; i < 12; ++i) {
      const size_t out_size = std::uniform_int_distribution<size_t>(1, kStreamSize)(rng);
      out.push_back(
          {"random stream " + std::to_string(i), RandomStream(rng, out_size), out_size});
    }
    for (int i = 0; i < 6; ++i) {
      Bytes in(std::uniform_int_distribution<size_t>(0, 600)(rng));
      for (auto& b : in) b = static_cast<uint8_t>(byte(rng));
      if (i % 2)
        for (size_t j = 1; j < in.size(); j += 2) in[j] &= 0xF0;
      out.push_back({"noise " + std::to_string(i), in,
                     std::uniform_int_distribution<size_t>(1, 4000)(rng)});
    }
    return out;
  }();
  return cases;
}

// How the input is cut into pieces.
enum class Pieces { kWhole, kOneByte, kSmallRandom, kLargeRandom };

struct StreamParams {
  size_t chunk_size;
  Pieces pieces;
};

std::string PiecesName(Pieces pieces);

void PrintTo(const StreamParams& params, std::ostream* os) {
  *os << "chunk " << params.chunk_size << ", " << PiecesName(params.pieces);
}

std::string PiecesName(Pieces pieces) {
  switch (pieces) {
    case Pieces::kWhole:
      return "WholeInput";
    case Pieces::kOneByte:
      return "OneByte";
    case Pieces::kSmallRandom:
      return "SmallRandom";
    case Pieces::kLargeRandom:
      return "LargeRandom";
  }
  return "";
}

class EntryDecoderTest : public testing::TestWithParam<StreamParams> {};

TEST_P(EntryDecoderTest, MatchesReference) {
  const StreamParams params = GetParam();
  std::mt19937 rng(static_cast<unsigned>(params.chunk_size) * 4 +
                   static_cast<unsigned>(params.pieces));
  std::function<size_t()> next_piece;
  switch (params.pieces) {
    case Pieces::kWhole:
      next_piece = [] { return SIZE_MAX; };
      break;
    case Pieces::kOneByte:
      next_piece = [] { return size_t{1}; };
      break;
    case Pieces::kSmallRandom:
      next_piece = [&] { return std::uniform_int_distribution<size_t>(1, 40)(rng); };
      break;
    case Pieces::kLargeRandom:
      next_piece = [&] { return std::uniform_int_distribution<size_t>(1, 9000)(rng); };
      break;
  }
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.what);
    ExpectStreamedSameAsReference(c.in, c.out_size, params.chunk_size, next_piece);
  }
}

std::vector<StreamParams> AllStreamParams() {
  std::vector<StreamParams> params;
  for (size_t chunk_size : {size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{4095},
                            size_t{4096}, EntryDecoder::kDefaultChunkSize}) {
    for (Pieces pieces :
         {Pieces::kWhole, Pieces::kOneByte, Pieces::kSmallRandom, Pieces::kLargeRandom}) {
      params.push_back({chunk_size, pieces});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(ChunksAndPieces, EntryDecoderTest,
                         testing::ValuesIn(AllStreamParams()),
                         [](const testing::TestParamInfo<StreamParams>& info) {
                           return "Chunk" + std::to_string(info.param.chunk_size) +
                                  PiecesName(info.param.pieces);
                         });

// One decoder for every case in turn, larger and smaller entries, after
// successes and failures: nothing of one entry shows through in the next.
TEST(EntryDecoderSplitTest, ResetDecoderMatchesReference) {
  std::mt19937 rng(23);
  for (size_t chunk_size : {size_t{17}, size_t{4096}, size_t{70000}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk_size));
    EntryDecoder decoder(1, chunk_size);
    for (const StreamCase& c : StreamCases()) {
      SCOPED_TRACE(c.what);
      ExpectStreamedSameAsReference(
          c.in, c.out_size, chunk_size,
          [&] { return std::uniform_int_distribution<size_t>(1, 3000)(rng); }, &decoder);
    }
  }
}

// Runs of groups of literals only (data that did not compress), which the
// fast path moves in a loop of their own, followed by each kind of group
// that can end such a run, with the output and the input ending at every
// byte around the run's end. The runs end before, at and after the first
// 4095 output bytes, past which back-references are no longer checked.
TEST(EntryDecoderSplitTest, RunsOfLiteralGroupsMatchReference) {
  struct After {
    const char* what;
    // The bytes after a run of `run_bytes` literals.
    std::function<Bytes(size_t run_bytes)> bytes;
  };
  const After afters[] = {
      {"nothing", [](size_t) { return Bytes{}; }},
      {"a group of near references",
       [](size_t) {
         Bytes g = {0xFF};
         for (uint8_t d = 1; d <= 8; ++d) g.insert(g.end(), {d, 0xF0});
         return g;
       }},
      // As far back as a reference reaches: the first byte while the run
      // is shorter than 4096 bytes.
      {"a reference as far back as the first byte, then literals",
       [](size_t run) {
         const size_t d = std::min<size_t>(run, 4095);
         return Bytes{0x01,
                      static_cast<uint8_t>(d & 0xFF),
                      static_cast<uint8_t>(0x70 | d >> 8),
                      1,
                      2,
                      3,
                      4,
                      5,
                      6,
                      7};
       }},
      // One byte before the start while the run is shorter than 4091
      // bytes; past that the furthest a reference reaches, which is valid.
      {"a reference one byte before the first",
       [](size_t run) {
         // From output position run + 4, after four literals.
         const size_t d = std::min<size_t>(run + 5, 4095);
         return Bytes{0x10,
                      9,
                      8,
                      7,
                      6,
                      static_cast<uint8_t>(d & 0xFF),
                      static_cast<uint8_t>(0xF0 | d >> 8),
                      5,
                      4,
                      3};
       }},
  };
  for (size_t groups : {size_t{1}, size_t{2}, size_t{3}, size_t{200}, size_t{511},
                        size_t{512}, size_t{513}, size_t{600}}) {
    for (const After& after : afters) {
      Bytes in;
      for (size_t i = 0; i < groups * 8; ++i) {
        if (i % 8 == 0) in.push_back(0x00);
        in.push_back(static_cast<uint8_t>(i * 13 + 5));
      }
      const Bytes tail = after.bytes(groups * 8);
      in.insert(in.end(), tail.begin(), tail.end());
      // Eight more groups of literals, so that the run's end is met well
      // inside the input and the output as well as at their ends.
      for (size_t i = 0; i < 64; ++i) {
        if (i % 8 == 0) in.push_back(0x00);
        in.push_back(static_cast<uint8_t>(i));
      }
      const size_t run_end = groups * 8;
      for (size_t out_size = run_end > 200 ? run_end - 200 : 1; out_size <= run_end + 250;
           ++out_size) {
        SCOPED_TRACE(std::to_string(groups) + " groups, then " + after.what +
                     ", output " + std::to_string(out_size));
        ExpectSameAsReference(in, out_size);
        ExpectStreamedSameAsReference(in, out_size, 4096, [] { return SIZE_MAX; });
      }
      const size_t in_run_end = groups * 9;
      for (size_t cut = in_run_end > 60 ? in_run_end - 60 : 0;
           cut <= std::min(in.size(), in_run_end + 60); ++cut) {
        SCOPED_TRACE(std::to_string(groups) + " groups, then " + after.what +
                     ", input cut at " + std::to_string(cut));
        const Bytes cut_in(in.begin(), in.begin() + static_cast<ptrdiff_t>(cut));
        ExpectSameAsReference(cut_in, run_end + 200);
      }
    }
  }
}

// Groups of eight longest references, the output that reaches furthest
// past a group's start, ending at every offset from the end of the
// output space and of the entry: the fast path must stop short of both.
TEST(EntryDecoderSplitTest, DensestGroupsAtEveryDistanceFromTheEnd) {
  Bytes in = {0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  constexpr size_t kGroups = 40;
  for (size_t g = 0; g < kGroups; ++g) {
    in.push_back(0xFF);
    for (int item = 0; item < 8; ++item) {
      // Distances 1 to 8: the near patterns, over and over.
      in.push_back(static_cast<uint8_t>(1 + item));
      in.push_back(0xF0);
    }
  }
  const size_t full = 8 + kGroups * 8 * 17;
  for (size_t chunk_size : {size_t{136}, size_t{143}, size_t{144}, size_t{145},
                            size_t{200}, size_t{1000}, size_t{1 << 16}}) {
    for (size_t out_size = full - 300; out_size <= full + 3; ++out_size) {
      SCOPED_TRACE("chunk " + std::to_string(chunk_size) + " output " +
                   std::to_string(out_size));
      ExpectStreamedSameAsReference(in, out_size, chunk_size, [] { return SIZE_MAX; });
    }
  }
}

// The input cut in two at every byte, so that every item, and the fast
// path's bounds around it, meets an input boundary; the chunk sizes put
// output boundaries inside copies and near the window's reach.
TEST(EntryDecoderSplitTest, EveryTwoPieceSplitMatchesReference) {
  // Text around two copies of a noise block 4000 bytes apart: near and
  // far references, and literal runs.
  Bytes text, block;
  for (const auto& [what, content] : PlainContents()) {
    if (what == "text") text = content;
    if (what == "noise") block.assign(content.begin(), content.begin() + 1500);
  }
  Bytes plain(text.begin(), text.begin() + 1000);
  plain.insert(plain.end(), block.begin(), block.end());
  plain.insert(plain.end(), text.begin() + 1000, text.begin() + 3500);
  plain.insert(plain.end(), block.begin(), block.end());
  const Bytes packed = CompressEntry(plain);
  for (size_t chunk_size : {size_t{200}, size_t{4096}, size_t{8192}}) {
    for (size_t split = 0; split <= packed.size(); ++split) {
      SCOPED_TRACE("chunk " + std::to_string(chunk_size) + " split " +
                   std::to_string(split));
      bool first = true;
      ExpectStreamedSameAsReference(packed, plain.size(), chunk_size, [&] {
        const size_t piece = first ? std::max<size_t>(split, 1) : SIZE_MAX;
        first = false;
        return piece;
      });
    }
  }
}

// Where InputEnded reports the end of input, against the reference on the
// same input, in each state the decoder can be left in.
TEST(EntryDecoderSplitTest, InputEndedNamesThePlaceTheReferenceNames) {
  const ExampleCase cases[] = {
      {"at a flag byte", {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 20, {}},
      {"after a flag byte", {0x00}, 20, {}},
      {"before a literal", {0x00, 1, 2}, 20, {}},
      {"inside a reference", {0x02, 0x41, 0x01}, 20, {}},
      {"after a copy that filled the chunk", {0x02, 0x41, 0x01, 0xF0}, 40, {}},
  };
  for (const auto& c : cases) {
    for (size_t chunk_size : {size_t{1}, size_t{4}, size_t{64}}) {
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk_size));
      Bytes reference(c.out_size);
      const Status expected = DecompressEntryReference(c.in, reference);
      ASSERT_FALSE(expected.ok());
      EntryDecoder decoder(static_cast<int64_t>(c.out_size), chunk_size);
      std::span<const uint8_t> rest = c.in;
      while (!rest.empty()) {
        if (decoder.pending_output().size() == chunk_size) decoder.TakeOutput();
        const Result<size_t> used = decoder.Feed(rest);
        ASSERT_TRUE(used.ok()) << used.error().ToString();
        rest = rest.subspan(*used);
      }
      // Ended here, with whatever copy is left over counted as done.
      EXPECT_EQ(decoder.InputEnded(), expected.error());
      // The same after taking every piece of output there is to take.
      while (!decoder.needs_input()) {
        decoder.TakeOutput();
        ASSERT_TRUE(decoder.Feed({}).ok());
      }
      EXPECT_EQ(decoder.InputEnded(), expected.error());
    }
  }
}

}  // namespace
}  // namespace quarlex
