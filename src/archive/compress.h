// The entries' LZ77 scheme: encoding (see decompress.h for the format).
// Used to build archives for tests, benchmarks, the sample client and the
// `pack` command; the unpacker itself never compresses.
#ifndef QUARLEX_ARCHIVE_COMPRESS_H_
#define QUARLEX_ARCHIVE_COMPRESS_H_

#include <cstdint>
#include <span>
#include <vector>

namespace quarlex {

// Compresses `data` with hash chains over 3-byte prefixes, distances up to
// 4095 and lengths 2..17, with lazy matching. DecompressEntry of the result
// into data.size() bytes gives back `data`. Empty input gives empty output.
std::vector<uint8_t> CompressEntry(std::span<const uint8_t> data);

// Encodes `data` as literals only (a flag byte 0 before every 8 bytes):
// the largest valid encoding, for tests.
std::vector<uint8_t> StoreEntry(std::span<const uint8_t> data);

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_COMPRESS_H_
