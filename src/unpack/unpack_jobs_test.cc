// Unpacking on several threads must end exactly as on one: the same tree,
// the same FS.log bytes, the same window operations in the same order and
// the same result and reason, on good archives, on archives that fail
// midway, on runs that are stopped, and where two spellings reach one file
// (a directory link, a file system that folds case).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "testkit/case_folding_file_services.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "unpack/unpack_archive.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::CaseFoldingFileServices;
using testkit::DirEntry;
using testkit::FileEntry;
using testkit::ListTree;
using testkit::RecordingWindow;
using testkit::TempDir;
using testkit::WriteArchive;
using testkit::WriteBytes;

// Content that differs from file to file and from version to version.
std::string Content(int file, int version) {
  std::string s;
  const int length = 50 + (file * 37 + version * 11) % 3000;
  for (int i = 0; s.size() < static_cast<size_t>(length); ++i) {
    s += "file " + std::to_string(file) + " v" + std::to_string(version) + " line " +
         std::to_string(i % 7) + "\n";
  }
  s.resize(length);
  return s;
}

std::string NameOf(int file) {
  return "d" + std::to_string(file % 6) + "\\f" + std::to_string(file) + ".txt";
}

// 240 files spread over six directories that take turns in the table, so
// that the workers' directories interleave; some files are listed twice,
// some are empty.
std::vector<WriterEntry> ManyFiles() {
  std::vector<WriterEntry> entries;
  for (int d = 0; d < 6; ++d) entries.push_back(DirEntry("d" + std::to_string(d)));
  for (int f = 0; f < 240; ++f) {
    entries.push_back(FileEntry(NameOf(f), f % 17 == 0 ? "" : Content(f, 1)));
    if (f % 29 == 5) entries.push_back(FileEntry(NameOf(f - 3), Content(f, 2)));
  }
  return entries;
}

// `entries` with `extra` put in at table position `at`.
std::vector<WriterEntry> With(std::vector<WriterEntry> entries, size_t at,
                              WriterEntry extra) {
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(extra));
  return entries;
}

// A file entry whose data reaches before the start of its output.
WriterEntry Undecodable(std::string name) {
  WriterEntry e;
  e.name = std::move(name);
  e.data = {0x01, 0x10, 0x00, 0x41, 0x42};
  e.compressed = true;
  e.size = 40;
  return e;
}

// `entries` with `extra` put in at table position `at`.
std::vector<WriterEntry> WithAll(std::vector<WriterEntry> entries, size_t at,
                                 const std::vector<WriterEntry>& extra) {
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(),
                 extra.end());
  return entries;
}

// Bytes that do not compress.
std::string Noise(int seed, size_t length) {
  std::string s(length, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A file behind a slow one, then others, then the same file under another
// spelling in a later read batch: on threads the later job is done long
// before the earlier one unless the plan orders them.
std::vector<WriterEntry> TwoSpellings(const std::string& first, const std::string& second,
                                      std::vector<WriterEntry> tail = {}) {
  std::vector<WriterEntry> entries = {DirEntry("data")};
  entries.push_back(FileEntry("data\\slow", std::string(2 << 20, 'L')));
  entries.push_back(FileEntry(first, "the earlier entry"));
  for (int f = 0; f < 40; ++f) {
    entries.push_back(FileEntry("data\\n" + std::to_string(f), Noise(f, 30000)));
  }
  entries.push_back(FileEntry(second, "the later entry wins"));
  entries.insert(entries.end(), tail.begin(), tail.end());
  return entries;
}

struct Case {
  const char* what;
  std::function<std::vector<WriterEntry>()> entries;
  // Files present before the run, relative to the client directory.
  std::map<std::string, std::string> before;
  bool skip_identical = false;
  int stop_at_pump = 0;  // the window is closed at this event point
  bool fails = false;    // how the run ends
  // Run through a decorator that folds case as exFAT and NTFS do.
  bool fold_case = false;
  // More to lay in the client directory before the run.
  std::function<void(const fs::path& client)> setup = nullptr;
  // Text1 is set to `edit_to` (relative to the scratch directory, with a
  // final separator) at this event point.
  int edit_at_pump = 0;
  std::string edit_to = "";
};

// The client's directories again, beside it, for runs that go on there.
void MakeOther(const fs::path& client) {
  for (int d = 0; d < 6; ++d) {
    fs::create_directories(client.parent_path() / "other" / ("d" + std::to_string(d)));
  }
}

// Some of the files the archive holds are there already: older versions,
// and copies identical to the archive's.
std::map<std::string, std::string> SomeExisting() {
  std::map<std::string, std::string> files;
  for (int f = 1; f < 240; f += 9) {
    std::string path = NameOf(f);
    std::replace(path.begin(), path.end(), '\\', '/');
    files[path] = f % 2 ? Content(f, 0) : Content(f, 1);
  }
  return files;
}

const Case kCases[] = {
    {"a good archive", ManyFiles, {}},
    {"a good archive over older files", ManyFiles, SomeExisting()},
    {"skipping identical files", ManyFiles, SomeExisting(), true},
    {"an undecodable entry midway",
     [] { return With(ManyFiles(), 130, Undecodable("d2\\bad.txt")); }, SomeExisting(),
     false, 0, true},
    {"a refused name midway",
     [] { return With(ManyFiles(), 90, FileEntry("d1\\..\\..\\up.txt", "x")); },
     SomeExisting(), false, 0, true},
    {"a file whose directory is missing",
     [] { return With(ManyFiles(), 200, FileEntry("nowhere\\x.txt", "x")); },
     {},
     false,
     0,
     true},
    {"an entry whose data ends early",
     [] {
       WriterEntry e = FileEntry("d3\\short.txt", "");
       e.data = {0x00, 'a', 'b'};
       e.compressed = true;
       e.size = 5;
       return With(ManyFiles(), 60, e);
     },
     SomeExisting(), true, 0, true},
    {"a directory in the way of a file", ManyFiles, SomeExisting(), false, 0, true, false,
     [](const fs::path& client) { fs::create_directories(client / "d5" / "f101.txt"); }},
    {"the window closed at the first file", ManyFiles, SomeExisting(), false, 2, true},
    {"the window closed at an event point", ManyFiles, SomeExisting(), false, 150, true},
    {"the window closed at the last file", ManyFiles, SomeExisting(), false, 250, true},
    {"the window closed while a new large file is written",
     [] { return TwoSpellings("data\\f", "data\\g"); },
     {},
     false,
     3,
     true},
    {"the window closed while a large file is replaced",
     [] { return TwoSpellings("data\\f", "data\\g"); },
     {{"data/slow", "old"}},
     false,
     3,
     true},
    {"one file through two spellings, case folded",
     [] { return TwoSpellings("data\\f", "DATA\\F"); },
     {},
     false,
     0,
     false,
     true},
    {"two spellings over an old file, then a failure, case folded",
     [] { return TwoSpellings("data\\f", "DATA\\f", {Undecodable("data\\bad")}); },
     {{"data/f", "old"}},
     false,
     0,
     true,
     true},
    {"identical file then its other spelling, case folded",
     [] {
       return WithAll(ManyFiles(), 20,
                      {FileEntry("d0\\a.txt", "same"), FileEntry("d0\\A.TXT", "other")});
     },
     {{"d0/a.txt", "same"}},
     true,
     0,
     false,
     true},
    {"Text1 edited at the first file's event point", ManyFiles, SomeExisting(), false, 0,
     false, false, MakeOther, 2, "other"},
    {"Text1 edited at an event point midway", ManyFiles, SomeExisting(), false, 0, false,
     false, MakeOther, 120, "other"},
    {"Text1 edited midway, skipping identical files", ManyFiles, SomeExisting(), true, 0,
     false, false, MakeOther, 77, "other"},
    {"Text1 edited midway to a directory without the tree", ManyFiles, SomeExisting(),
     false, 0, true, false, nullptr, 60, "elsewhere"},
    {"Text1 edited midway to the same directory spelled otherwise", ManyFiles,
     SomeExisting(), false, 0, false, false, nullptr, 90, "client/."},
    {"Text1 edited midway, then the window closed", ManyFiles, SomeExisting(), false, 180,
     true, false, MakeOther, 40, "other"},
    {"Text1 edited midway, then an undecodable entry",
     [] { return With(ManyFiles(), 130, Undecodable("d2\\bad.txt")); },
     {},
     false,
     0,
     true,
     false,
     MakeOther,
     30,
     "other"},
#ifndef _WIN32
    {"one file through a directory link",
     [] { return TwoSpellings("data\\f", "Data\\f"); },
     {},
     false,
     0,
     false,
     false,
     [](const fs::path& client) {
       fs::create_directory(client / "data");
       fs::create_directory_symlink("data", client / "Data");
     }},
    {"identical file then its spelling through a link",
     [] { return TwoSpellings("data\\f", "Data\\f"); },
     {},
     true,
     0,
     false,
     false,
     [](const fs::path& client) {
       fs::create_directory(client / "data");
       fs::create_directory_symlink("data", client / "Data");
       WriteBytes(client / "data" / "f", "the earlier entry");
     }},
#endif
};

struct Outcome {
  std::map<std::string, std::string> tree;  // FS.log included
  std::vector<std::string> window_ops;
  bool ok;
  std::string error;
};

class UnpackJobsTest : public ::testing::TestWithParam<Case> {
 protected:
  std::filesystem::path client() const { return scratch.path() / "client"; }

  Outcome Run(int jobs, std::optional<SourceBounds> bounds = std::nullopt) {
    const Case& c = GetParam();
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      fs::remove_all(entry.path());
    }
    std::filesystem::create_directory(client());
    if (image_.empty()) {
      image_ = WriteArchive(client() / "data.grf", c.entries());
    } else {
      WriteBytes(client() / "data.grf", image_);
    }
    if (c.setup) c.setup(client());
    for (const auto& [path, content] : c.before) {
      std::filesystem::create_directories((client() / path).parent_path());
      WriteBytes(client() / path, content);
    }
    RecordingWindow window(client().string() + "/");
    window.on_pump = [&](int n) {
      if (n == c.edit_at_pump) {
        window.set_text1((scratch.path() / c.edit_to).string() + "/");
      }
      return n != c.stop_at_pump;
    };
    auto names = NewNameConverter(kDefaultCodePage);
    EXPECT_TRUE(names.ok());
    auto real = NewDefaultFileServices();
    CaseFoldingFileServices folding(*real);
    FileServices* files = c.fold_case ? &folding : real.get();
    UnpackOptions options;
    options.jobs = jobs;
    options.source_bounds = bounds;
    options.skip_identical = c.skip_identical;
    UnpackContext context{&window, files, names->get(), options};
    Status status = UnpackArchive("data.grf", context);
    // The whole record, Text1's reads included: they are where paths are
    // built.
    return Outcome{ListTree(scratch.path()), window.ops(), status.ok(),
                   status.ok() ? "" : status.error().ToString()};
  }

  TempDir scratch;
  std::vector<uint8_t> image_;  // the archive, built once for all runs
};

TEST_P(UnpackJobsTest, EndsExactlyAsOnOneThread) {
  const Outcome one = Run(1);
  EXPECT_EQ(one.ok, !GetParam().fails) << one.error;
  struct Threads {
    int jobs;
    std::optional<SourceBounds> bounds;
    const char* what;
  };
  // Bounds of one file and one byte: every worker but the one on the first
  // job in line waits for the committer.
  for (const Threads& t :
       {Threads{2, std::nullopt, "2 threads"}, Threads{8, std::nullopt, "8 threads"},
        Threads{8, SourceBounds{1, 1}, "8 threads, bounds 1"},
        Threads{3, SourceBounds{2, INT64_MAX}, "3 threads, 2 files"}}) {
    SCOPED_TRACE(t.what);
    const Outcome many = Run(t.jobs, t.bounds);
    EXPECT_EQ(many.ok, one.ok);
    EXPECT_EQ(many.error, one.error);
    EXPECT_EQ(many.window_ops, one.window_ops);
    ASSERT_EQ(many.tree.size(), one.tree.size());
    for (const auto& [path, content] : one.tree) {
      auto it = many.tree.find(path);
      ASSERT_NE(it, many.tree.end()) << path << " missing";
      EXPECT_TRUE(it->second == content) << path << " differs";
    }
    for (const auto& [path, content] : many.tree) {
      EXPECT_TRUE(one.tree.count(path)) << path << " left over";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackJobsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quarlex
