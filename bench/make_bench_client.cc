// Writes a generated game client of a chosen size for the whole-unpack
// benchmarks: data.grf and numbered archives (edata000.grf, edata001.grf,
// ...), each within the format's 32767 entries, found by directory mode in
// that order.
//
//   make_bench_client DIR FILES MEGABYTES [LARGE_FILES] [SEED] [MIN_ARCHIVES]
//
// The entries are compressed on every core, so a 1 GiB client takes
// seconds rather than minutes; the bytes do not depend on the core count.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "tools/client_corpus.h"

namespace {

bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// Replaces each file's data with its compressed form, on all cores.
void CompressAll(std::vector<quarlex::WriterEntry>& entries) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
      quarlex::WriterEntry& e = entries[i];
      if (e.kind != 1 || e.compressed) continue;
      e.size = static_cast<int32_t>(e.data.size());
      e.data = quarlex::CompressEntry(e.data);
      e.compressed = true;
    }
  };
  std::vector<std::thread> threads;
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    std::fprintf(stderr,
                 "usage: %s DIR FILES MEGABYTES [LARGE_FILES] [SEED] [MIN_ARCHIVES]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  quarlex::CorpusOptions options;
  options.file_count = std::atoi(argv[2]);
  options.total_bytes = std::atoll(argv[3]) << 20;
  options.large_files = argc > 4 ? std::atoi(argv[4]) : options.file_count / 2000;
  options.seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 2026;
  const int min_archives = argc > 6 ? std::max(1, std::atoi(argv[6])) : 2;
  if (options.file_count <= 0 || options.total_bytes <= 0) {
    std::fprintf(stderr, "FILES and MEGABYTES must be positive\n");
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::fprintf(stderr, "create directory '%s': %s\n", argv[1], error.message().c_str());
    return 1;
  }

  std::vector<quarlex::WriterEntry> corpus = quarlex::GenerateClientCorpus(options);
  CompressAll(corpus);
  // Parts of at most 30000 entries and 512 MB of compressed data; by
  // default at least two, so that directory mode goes through more than one
  // archive.
  auto parts =
      quarlex::SplitCorpus(std::move(corpus), min_archives, 30000, int64_t{512} << 20);
  for (size_t i = 0; i < parts.size(); ++i) {
    char name[32];
    if (i == 0) {
      std::snprintf(name, sizeof name, "data.grf");
    } else {
      std::snprintf(name, sizeof name, "edata%03zu.grf", i - 1);
    }
    auto archive = quarlex::BuildArchive(parts[i]);
    if (!archive.ok()) {
      std::fprintf(stderr, "%s: %s\n", name, archive.error().ToString().c_str());
      return 1;
    }
    if (!WriteFile(directory / name, *archive)) {
      std::fprintf(stderr, "write '%s' failed\n", (directory / name).string().c_str());
      return 1;
    }
    std::printf("%s: %zu entries, %zu bytes\n", name, parts[i].size(), archive->size());
  }
  return 0;
}
