// gui_fixture: writes the archives that the window tests unpack, and what
// unpacking them must give.
//
//   gui_fixture client DIR EXPECTED DIRTEXT FILES
//       DIR/data.grf, DIR/edata000.grf and DIR/gdata002.grf: a generated
//       client of FILES files split over the three archives.
//   gui_fixture single DIR EXPECTED DIRTEXT NAME
//       DIR/NAME: one small archive.
//   gui_fixture failing DIR EXPECTED DIRTEXT NAME
//       DIR/NAME: an archive whose second file lies in a directory that the
//       archive does not list, so its run fails there.
//
// EXPECTED receives tree/ (every directory and file the archives produce,
// under the names the system gives them, with their final content) and
// FS.log (the log the run appends when Text1 reads DIRTEXT), and for each
// archive A, files-of-A.txt: the files its run writes, one a line. For a
// failing archive, tree/ holds what is written before the failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "platform/name_converter.h"
#include "tools/client_corpus.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "gui_fixture: %s\n", what.c_str());
  std::exit(1);
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path.string());
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// What unpacking a sequence of archives must leave behind.
class Expectation {
 public:
  Expectation(std::string dir_text, NameConverter& names)
      : dir_text_(std::move(dir_text)), names_(names) {}

  // One archive's log block and tree; `stop_before` ends the tree (not the
  // log, which is written whole before any file) at that entry.
  void AddArchive(const std::string& archive_name,
                  const std::vector<WriterEntry>& entries,
                  size_t stop_before = SIZE_MAX) {
    log_ += dir_text_ + "\r\n" + archive_name + "\r\n";
    for (const WriterEntry& e : entries) {
      log_ += (e.kind == 1 ? "F " : "D ") + names_.ToSystem(e.name) + "\r\n";
    }
    log_ += "\r\n";
    std::string& written = written_[archive_name];
    for (size_t i = 0; i < entries.size() && i < stop_before; ++i) {
      const WriterEntry& e = entries[i];
      const std::string path = PosixPath(names_.ToSystem(e.name));
      if (e.kind == 2) {
        directories_.push_back(path);
      } else if (e.kind == 1 && !e.data.empty()) {
        files_[path] = e.data;  // a later archive replaces the file
        written += path + "\n";
      }
    }
  }

  void Write(const fs::path& expected) const {
    const fs::path tree = expected / "tree";
    fs::create_directories(tree);
    for (const std::string& d : directories_) fs::create_directories(tree / d);
    for (const auto& [path, data] : files_) {
      fs::create_directories((tree / path).parent_path());
      WriteBytes(tree / path, data);
    }
    WriteBytes(expected / "FS.log", Bytes(log_));
    for (const auto& [archive, paths] : written_) {
      WriteBytes(expected / ("files-of-" + archive + ".txt"), Bytes(paths));
    }
  }

 private:
  static std::string PosixPath(std::string name) {
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    return name;
  }

  std::string dir_text_;
  NameConverter& names_;
  std::string log_;
  std::vector<std::string> directories_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::map<std::string, std::string> written_;  // archive -> paths, one a line
};

void WriteArchive(const fs::path& path, const std::vector<WriterEntry>& entries) {
  Result<std::vector<uint8_t>> image = BuildArchive(entries);
  if (!image.ok()) Fail(image.error().ToString());
  WriteBytes(path, *image);
}

std::vector<WriterEntry> SmallArchive() {
  std::vector<WriterEntry> entries;
  entries.push_back({.name = "data", .kind = 2});
  entries.push_back(
      {.name = "data\\readme.txt", .kind = 1, .data = GenerateText(2000, 7)});
  entries.push_back(
      {.name = "data\\table.bin", .kind = 1, .data = GenerateTable(5000, 8)});
  return entries;
}

int Main(int argc, char** argv) {
  if (argc != 6) {
    Fail("usage: gui_fixture client|single|failing DIR EXPECTED DIRTEXT ARG");
  }
  const std::string kind = argv[1];
  const fs::path dir = argv[2];
  const fs::path expected = argv[3];
  auto names = NewNameConverter(kDefaultCodePage);
  if (!names.ok()) Fail(names.error().ToString());
  Expectation expectation(argv[4], **names);
  fs::create_directories(dir);

  if (kind == "client") {
    CorpusOptions options;
    options.file_count = std::atoi(argv[5]);
    options.total_bytes = int64_t{1024} * options.file_count;
    options.large_files = 0;
    const std::vector<std::vector<WriterEntry>> parts =
        SplitCorpus(GenerateClientCorpus(options), 3);
    // data.grf first, then the numbered ones in their order, with a gap.
    const char* const archive_names[] = {"data.grf", "edata000.grf", "gdata002.grf"};
    if (parts.size() != 3) Fail("the corpus did not split in three");
    for (size_t i = 0; i < parts.size(); ++i) {
      WriteArchive(dir / archive_names[i], parts[i]);
      expectation.AddArchive(archive_names[i], parts[i]);
    }
  } else if (kind == "single") {
    const std::vector<WriterEntry> entries = SmallArchive();
    WriteArchive(dir / argv[5], entries);
    expectation.AddArchive(argv[5], entries);
  } else if (kind == "failing") {
    std::vector<WriterEntry> entries = SmallArchive();
    entries.insert(
        entries.begin() + 2,
        {.name = "unlisted\\orphan.txt", .kind = 1, .data = GenerateText(300, 9)});
    WriteArchive(dir / argv[5], entries);
    expectation.AddArchive(argv[5], entries, /*stop_before=*/2);
  } else {
    Fail("unknown fixture " + kind);
  }
  expectation.Write(expected);
  return 0;
}

}  // namespace
}  // namespace quarlex

int main(int argc, char** argv) { return quarlex::Main(argc, argv); }
