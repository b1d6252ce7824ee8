// Fuzz target: the fast entry decoder and the decoder in pieces against the
// byte-at-a-time reference.
//
// Input layout: three bytes that choose the output length (and, by the top
// bit of the third, whether the compressor's round trip is checked too: it
// costs more than the decoding), then the compressed stream. The length is
// kept within 8 bytes per input byte plus a little slack, so that both
// complete decodes and streams that end early are reached, and so that
// memory stays bounded by the input. The decoder in pieces gets a chunk size
// and input pieces drawn from a generator seeded with a hash of the whole
// input, so each input always replays the same way.
//
// Oracle, on every input:
//  - all decoders return the same status, and a failure carries the same
//    reason (same positions);
//  - on success all outputs are byte for byte equal, whatever the output
//    buffers held before (one is filled with 0xAA, the other with 0x55);
//  - the decoder in pieces keeps its contract on every call: it leaves
//    input unused only with a full pending output or a complete entry, and
//    the bytes it hands out before a failure are the reference's;
//  - the entry stream, reading the stream from an archive in which it
//    lies after a few other bytes and ends at the file's end, with a
//    CompressedSize that may reach past that end, gives the reference's
//    bytes and failure too, for any read and output chunk sizes;
//  - when asked, the compressor's output for the stream's bytes decodes
//    back to them.
// ASan and UBSan catch any read or write outside the buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "archive/compress.h"
#include "archive/decompress.h"
#include "archive/entry_stream.h"
#include "io/memory_file.h"
#include "base/coding.h"
#include "base/split_mix.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kHeaderBytes = 3;
constexpr size_t kSlack = 16;

// A generator of our own, so that replays do not depend on the standard
// library's.
using quarlex::SplitMix64;

uint64_t HashBytes(const uint8_t* data, size_t size) {
  uint64_t h = 0xCBF29CE484222325u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3u;
  return h;
}

// Output chunk sizes at the decoder's edges (a single byte, the fast
// path's group reach, the history's length) and an arbitrary one.
size_t ChooseChunkSize(SplitMix64& rng) {
  static constexpr size_t kEdges[] = {1, 2, 3, 17, 143, 144, 145, 4095, 4096, 4097};
  const uint64_t pick = rng.Next();
  if (pick % 4 == 0) return 1 + static_cast<size_t>(rng.Next() % 70000);
  return kEdges[(pick >> 8) % std::size(kEdges)];
}

// Decodes `in` with EntryDecoder, in pieces, into `out` (resized to what it
// produced), checking its contract on the way.
quarlex::Status DecodeInPieces(const std::vector<uint8_t>& in, size_t out_size,
                               SplitMix64& rng, std::vector<uint8_t>& out) {
  const size_t chunk_size = ChooseChunkSize(rng);
  // Pieces from 1 byte up to 2^k bytes, k fixed per input.
  const unsigned piece_bits = static_cast<unsigned>(rng.Next() % 14);
  quarlex::EntryDecoder decoder(static_cast<int64_t>(out_size), chunk_size);
  auto take = [&] {
    const auto pending = decoder.pending_output();
    QUARLEX_FUZZ_CHECK(pending.size() <= chunk_size, "pending output over a chunk");
    out.insert(out.end(), pending.begin(), pending.end());
    decoder.TakeOutput();
  };
  size_t pos = 0;
  while (!decoder.complete()) {
    if (decoder.pending_output().size() == chunk_size) take();
    const size_t want = 1 + static_cast<size_t>(rng.Next() % (size_t{1} << piece_bits));
    const size_t piece = std::min(want, in.size() - pos);
    if (piece == 0 && decoder.needs_input()) {
      take();
      return decoder.InputEnded();
    }
    const quarlex::Result<size_t> used = decoder.Feed(std::span(in).subspan(pos, piece));
    if (!used.ok()) {
      take();
      return used.error();
    }
    QUARLEX_FUZZ_CHECK(*used <= piece, "used more input than given");
    QUARLEX_FUZZ_CHECK(*used == piece || decoder.complete() ||
                           decoder.pending_output().size() == chunk_size,
                       "input left over with room for output");
    pos += *used;
    QUARLEX_FUZZ_CHECK(decoder.consumed() == static_cast<int64_t>(pos),
                       "consumed() disagrees with the bytes used");
    QUARLEX_FUZZ_CHECK(
        decoder.decoded() ==
            static_cast<int64_t>(out.size() + decoder.pending_output().size()),
        "decoded() disagrees with the bytes handed out");
  }
  take();
  return quarlex::Status::Ok();
}

// Decodes `in` as an entry of an archive through EntryStream.
quarlex::Status DecodeFromArchive(const std::vector<uint8_t>& in, size_t out_size,
                                  SplitMix64& rng, std::vector<uint8_t>& out) {
  const size_t before = static_cast<size_t>(rng.Next() % 64);
  std::vector<uint8_t> file(before, 0xEE);
  file.insert(file.end(), in.begin(), in.end());
  quarlex::ArchiveEntry entry;
  entry.Kind = quarlex::kEntryFile;
  entry.Offset = static_cast<int32_t>(before);
  // Past the end of the file half of the time: only the bytes that are
  // there may be read.
  const uint64_t overshoot = rng.Next() % 2 == 0 ? 0 : rng.Next() % 100000;
  entry.CompressedSize = static_cast<int32_t>(in.size() + overshoot);
  entry.Size = static_cast<int32_t>(out_size);
  const size_t output_chunk = ChooseChunkSize(rng);
  const size_t read_chunk = 1 + static_cast<size_t>(rng.Next() % (in.size() + 64));
  quarlex::EntryStream stream(output_chunk, read_chunk);
  // A third of the time the caller's buffer is read into, and holds a copy
  // of some archive bytes as a batch would: all of the entry or not.
  quarlex::EntryStreamInput input;
  std::vector<uint8_t> buffer;
  if (rng.Next() % 3 == 0) {
    buffer.resize(1 + static_cast<size_t>(rng.Next() % (file.size() + 16)));
    const size_t from = static_cast<size_t>(rng.Next() % (before + 1));
    const size_t n = std::min(buffer.size(), file.size() - from);
    std::copy_n(file.begin() + static_cast<ptrdiff_t>(from), n, buffer.begin());
    input.preloaded = std::span<const uint8_t>(buffer.data(), n);
    input.preloaded_at = static_cast<int64_t>(from);
    input.read_buffer = buffer;
  }
  const quarlex::MemoryReadableFile archive(std::move(file));
  if (entry.CompressedSize <= 0) return quarlex::Status::Ok();  // nothing to decode
  return stream.Decode(
      archive, entry,
      [&](std::span<const uint8_t> piece) {
        QUARLEX_FUZZ_CHECK(!piece.empty() && piece.size() <= output_chunk,
                           "the entry stream handed on an empty or oversized piece");
        out.insert(out.end(), piece.begin(), piece.end());
        return quarlex::Status::Ok();
      },
      input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const size_t chosen = quarlex::DecodeFixed24(data) & 0x7FFFFF;
  const bool round_trip = (data[2] & 0x80) != 0;
  // Copy the stream into a buffer of its exact size so that ASan sees any
  // read past its end.
  std::vector<uint8_t> in(data + kHeaderBytes, data + size);
  const size_t out_size = 1 + chosen % (static_cast<size_t>(quarlex::MaxDecompressedSize(
                                            static_cast<int64_t>(in.size()))) +
                                        kSlack);

  std::vector<uint8_t> fast(out_size, 0xAA);
  std::vector<uint8_t> reference(out_size, 0x55);
  const quarlex::Status fast_status = quarlex::DecompressEntry(in, fast);
  const quarlex::Status reference_status =
      quarlex::DecompressEntryReference(in, reference);

  QUARLEX_FUZZ_CHECK(fast_status.ok() == reference_status.ok(),
                     "the decoders disagree on success");
  if (fast_status.ok()) {
    QUARLEX_FUZZ_CHECK(fast == reference, "the decoders' outputs differ");
  } else {
    QUARLEX_FUZZ_CHECK(fast_status.error() == reference_status.error(),
                       "the decoders fail with different reasons");
    QUARLEX_FUZZ_CHECK(!fast_status.error().reason.empty(), "a failure without a reason");
  }

  SplitMix64 rng(HashBytes(data, size));
  std::vector<uint8_t> pieces;
  const quarlex::Status pieces_status = DecodeInPieces(in, out_size, rng, pieces);
  QUARLEX_FUZZ_CHECK(pieces_status.ok() == reference_status.ok(),
                     "the decoder in pieces disagrees on success");
  if (pieces_status.ok()) {
    QUARLEX_FUZZ_CHECK(pieces == reference, "the decoder in pieces gives other bytes");
  } else {
    QUARLEX_FUZZ_CHECK(pieces_status.error() == reference_status.error(),
                       "the decoder in pieces fails with another reason");
    QUARLEX_FUZZ_CHECK(pieces.size() <= out_size &&
                           std::equal(pieces.begin(), pieces.end(), reference.begin()),
                       "the decoder in pieces handed out other bytes before failing");
  }

  if (!in.empty()) {
    std::vector<uint8_t> streamed;
    const quarlex::Status stream_status = DecodeFromArchive(in, out_size, rng, streamed);
    QUARLEX_FUZZ_CHECK(stream_status.ok() == reference_status.ok(),
                       "the entry stream disagrees on success");
    if (stream_status.ok()) {
      QUARLEX_FUZZ_CHECK(streamed == reference, "the entry stream gives other bytes");
    } else {
      QUARLEX_FUZZ_CHECK(stream_status.error() == reference_status.error(),
                         "the entry stream fails with another reason");
      QUARLEX_FUZZ_CHECK(
          streamed.size() <= out_size &&
              std::equal(streamed.begin(), streamed.end(), reference.begin()),
          "the entry stream handed on other bytes before failing");
    }
  }

  // The compressor must produce a stream that decodes back to its input.
  if (round_trip && !in.empty()) {
    const std::vector<uint8_t> packed = quarlex::CompressEntry(in);
    QUARLEX_FUZZ_CHECK(
        static_cast<int64_t>(in.size()) <=
            quarlex::MaxDecompressedSize(static_cast<int64_t>(packed.size())),
        "the compressor beat the format's largest ratio");
    std::vector<uint8_t> unpacked(in.size(), 0xCC);
    QUARLEX_FUZZ_CHECK(quarlex::DecompressEntry(packed, unpacked).ok(),
                       "the compressor's stream does not decode");
    QUARLEX_FUZZ_CHECK(unpacked == in, "the round trip changed the bytes");
  }
  return 0;
}
