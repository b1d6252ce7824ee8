// Generated, deterministic content that looks like a game client's data:
// nested directories, text and script files, BMP images, binary tables, a
// few files of several MB, a little incompressible data, an empty file and
// names in the archives' code page (CP949), one of them Korean.
//
// The same options always give the same bytes, on every platform: all
// randomness comes from a seeded generator of our own, not from the
// standard library's implementation-defined distributions.
#ifndef QUARLEX_TOOLS_CLIENT_CORPUS_H_
#define QUARLEX_TOOLS_CLIENT_CORPUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_writer.h"

namespace quarlex {

struct CorpusOptions {
  uint64_t seed = 1;
  // Number of file entries; directories come on top of these.
  int file_count = 300;
  // Approximate sum of the files' sizes (the result lies within a few
  // percent). Always at least what the fixed files below need.
  int64_t total_bytes = int64_t{16} << 20;
  // How many of the files are several MB long (2 to 6 MB each, but never
  // more than 40% of total_bytes together). They are images, tables and
  // text like the rest.
  int large_files = 3;
};

// Directory entries first (each before everything inside it), then the
// files, in a stable order. Names use '\' between components and stay
// within 255 bytes. Among the files are always: one empty file, one
// incompressible file and the Korean-named KoreanSampleName().
std::vector<WriterEntry> GenerateClientCorpus(const CorpusOptions& options);

// Splits a corpus into archives: the files, in order, go into at least
// `min_parts` parts of near-equal file counts, and into more when a part
// would exceed `max_entries` entries or `max_file_bytes` bytes of file data.
// Each part starts with the directory entries its files lie in, in the
// corpus's order, so every part is a valid archive on its own.
std::vector<std::vector<WriterEntry>> SplitCorpus(std::vector<WriterEntry> corpus,
                                                  int min_parts,
                                                  size_t max_entries = 32767,
                                                  int64_t max_file_bytes = int64_t{1}
                                                                           << 30);

// The bytes of one generated 24-bit BMP image: valid headers, rows padded
// to four bytes, pixels from gradients and noise.
std::vector<uint8_t> GenerateBmp(int width, int height, uint64_t seed);

// Text lines like a client's scripts and message tables, CR LF ended.
std::vector<uint8_t> GenerateText(size_t size, uint64_t seed);

// Fixed-size little-endian records like a client's binary tables.
std::vector<uint8_t> GenerateTable(size_t size, uint64_t seed);

// "data\texture\<background>\<picture>01.bmp" with the Korean words
// stored in CP949, as the archives store names.
std::string KoreanSampleName();

}  // namespace quarlex

#endif  // QUARLEX_TOOLS_CLIENT_CORPUS_H_
