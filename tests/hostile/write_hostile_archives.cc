// Writes the hostile table's archives to disk for measure_bounds.sh:
//   write_hostile_archives DIR
// makes DIR/<case>/<archive> for every case of the table (data.grf, or the
// case's own archive name), and prints one line per case: its name, the
// archive's file name, its size in bytes, its entry count, the
// largest CompressedSize + Size of a file entry that passes its bounds (the
// two buffers a run holds for it; "-" where the table cannot be read), whether
// the run unpacks or fails, and "worst" for the cases marked as the worst.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/archive_directory.h"
#include "io/memory_file.h"
#include "tests/hostile/hostile_archives.h"
#include "testkit/test_tree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_hostile_archives DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  for (const quarlex::hostile::HostileCase& c : quarlex::hostile::HostileCases()) {
    const std::vector<uint8_t> image = c.build();
    fs::create_directories(root / c.name);
    quarlex::testkit::WriteBytes(root / c.name / c.archive_name, image);

    quarlex::MemoryReadableFile file(image);
    auto table = quarlex::ReadArchiveDirectory(file, {}, {});
    std::string entries = "-", largest = "-";
    if (table.ok()) {
      int64_t most = 0;
      for (const quarlex::ArchiveEntry& e : *table) {
        if (!quarlex::HasData(e) || !quarlex::CheckEntryBounds(e, file.Length()).ok()) {
          continue;
        }
        most = std::max<int64_t>(most, int64_t{e.CompressedSize} + e.Size);
      }
      entries = std::to_string(table->size());
      largest = std::to_string(most);
    }
    std::printf("%s %s %zu %s %s %s %s\n", c.name.c_str(), c.archive_name.c_str(),
                image.size(), entries.c_str(), largest.c_str(),
                c.unpacks ? "unpacks" : "fails", c.worst ? "worst" : "-");
  }
  return 0;
}
