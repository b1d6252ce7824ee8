// Writes a small generated game client into the directory given as the only
// argument: data.grf and two numbered archives with a gap between their
// numbers, a few hundred files in all.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "tools/client_corpus.h"

namespace {

// Writes to a sibling ".tmp" file and then renames it, so the final name is never given to
// half-written data.
bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // One check covers opening, writing and flushing, because a failure in any of them leaves the
    // stream in a failed state. The enclosing scope closes the file before the rename, which
    // Windows may refuse while it is open.
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // Tests the error code, not the return value, which is also false when the directory already
  // exists.
  if (error) {
    std::fprintf(stderr, "create directory '%s': %s\n", argv[1], error.message().c_str());
    return 1;
  }

  quarlex::CorpusOptions options;
  options.seed = 2026;
  options.file_count = 320;
  // 10 << 20 is 10 * 1,048,576 = 10,485,760 bytes.
  options.total_bytes = 10 << 20;
  options.large_files = 2;
  auto parts = quarlex::SplitCorpus(quarlex::GenerateClientCorpus(options), 3);

  const char* const names[] = {"data.grf", "edata000.grf", "gdata003.grf"};
  // Part i goes to names[i], so the split count above should match this list; the double bound
  // keeps both indexes in range.
  for (size_t i = 0; i < parts.size() && i < std::size(names); ++i) {
    auto archive = quarlex::BuildArchive(parts[i]);
    if (!archive.ok()) {
      std::fprintf(stderr, "%s: %s\n", names[i], archive.error().ToString().c_str());
      return 1;
    }
    if (!WriteFile(directory / names[i], *archive)) {
      std::fprintf(stderr, "write '%s' failed\n",
                   (directory / names[i]).string().c_str());
      return 1;
    }
    std::printf("%s: %zu entries, %zu bytes\n", names[i], parts[i].size(),
                archive->size());
  }
  return 0;
}
