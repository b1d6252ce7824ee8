// The files of a tree as the decoder benchmarks take them.
#ifndef QUARLEX_BENCH_TREE_FILES_H_
#define QUARLEX_BENCH_TREE_FILES_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace quarlex {

// The regular files under `dir` (not symbolic links; none empty, none over
// 64 MiB), in name order, until they hold at least `limit` bytes.
inline std::vector<std::vector<uint8_t>> ReadTreeFiles(const std::filesystem::path& dir,
                                                       size_t limit) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink() && e.file_size() > 0)
      paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::vector<uint8_t>> files;
  size_t total = 0;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() > (size_t{64} << 20)) continue;
    total += bytes.size();
    files.push_back(std::move(bytes));
    if (total >= limit) break;
  }
  return files;
}

}  // namespace quarlex

#endif  // QUARLEX_BENCH_TREE_FILES_H_
