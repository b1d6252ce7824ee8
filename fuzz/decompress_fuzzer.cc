// Fuzz target: the fast entry decoder against the byte-at-a-time reference.
//
// Input layout: three bytes that choose the output length (and, by the top
// bit of the third, whether the compressor's round trip is checked too: it
// costs more than the decoding), then the compressed stream. The length is kept within 8 bytes per input byte plus a
// little slack, so that both complete decodes and streams that end early are
// reached, and so that memory stays bounded by the input.
//
// Oracle, on every input:
//  - both decoders return the same status, and a failure carries the same
//    reason (same positions);
//  - on success both outputs are byte for byte equal, whatever the output
//    buffers held before (one is filled with 0xAA, the other with 0x55);
//  - when asked, the compressor's output for the stream's bytes decodes
//    back to them.
// ASan and UBSan catch any read or write outside the buffers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/compress.h"
#include "archive/decompress.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kHeaderBytes = 3;
constexpr size_t kSlack = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const size_t chosen = static_cast<size_t>(data[0]) |
                        static_cast<size_t>(data[1]) << 8 |
                        static_cast<size_t>(data[2] & 0x7F) << 16;
  const bool round_trip = (data[2] & 0x80) != 0;
  // Copy the stream into a buffer of its exact size so that ASan sees any
  // read past its end.
  std::vector<uint8_t> in(data + kHeaderBytes, data + size);
  const size_t out_size =
      1 + chosen % (static_cast<size_t>(quarlex::MaxDecompressedSize(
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
    QUARLEX_FUZZ_CHECK(!fast_status.error().reason.empty(),
                       "a failure without a reason");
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
