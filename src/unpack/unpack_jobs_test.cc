// Unpacking on several threads must end exactly as on one: the same tree,
// the same FS.log bytes, the same window operations in the same order and
// the same result, on good archives and on archives that fail midway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/testing/recording_window.h"
#include "unpack/testing/test_tree.h"
#include "unpack/unpack_archive.h"

namespace quarlex {
namespace {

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
    s += "file " + std::to_string(file) + " v" + std::to_string(version) +
         " line " + std::to_string(i % 7) + "\n";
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

struct Case {
  const char* what;
  std::function<std::vector<WriterEntry>()> entries;
  // Files present before the run, relative to the client directory.
  std::map<std::string, std::string> before;
  bool skip_identical = false;
  int stop_at_pump = 0;  // the window is closed at this event point
  bool fails = false;    // how the run ends
};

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
     [] { return With(ManyFiles(), 200, FileEntry("nowhere\\x.txt", "x")); }, {},
     false, 0, true},
    {"an entry whose data ends early",
     [] {
       WriterEntry e = FileEntry("d3\\short.txt", "");
       e.data = {0x00, 'a', 'b'};
       e.compressed = true;
       e.size = 5;
       return With(ManyFiles(), 60, e);
     },
     SomeExisting(), true, 0, true},
    {"the window closed at an event point", ManyFiles, SomeExisting(), false, 150, true},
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

  Outcome Run(int jobs) {
    const Case& c = GetParam();
    std::filesystem::remove_all(client());
    std::filesystem::create_directory(client());
    WriteArchive(client() / "data.grf", c.entries());
    for (const auto& [path, content] : c.before) {
      std::filesystem::create_directories((client() / path).parent_path());
      WriteBytes(client() / path, content);
    }
    RecordingWindow window(client().string() + "/");
    if (c.stop_at_pump) {
      window.on_pump = [&](int n) { return n != c.stop_at_pump; };
    }
    auto names = NewNameConverter(kDefaultCodePage);
    EXPECT_TRUE(names.ok());
    auto files = NewDefaultFileServices();
    UnpackOptions options;
    options.jobs = jobs;
    options.skip_identical = c.skip_identical;
    UnpackContext context{&window, files.get(), names->get(), options};
    Status status = UnpackArchive("data.grf", context);
    return Outcome{ListTree(client()), window.ShownOps(), status.ok(),
                   status.ok() ? "" : status.error().ToString()};
  }

  TempDir scratch;
};

TEST_P(UnpackJobsTest, EndsExactlyAsOnOneThread) {
  ASSERT_TRUE(NewDefaultFileServices()->SupportsConcurrentWrites())
      << "these file services would run every case on one thread";
  const Outcome one = Run(1);
  EXPECT_EQ(one.ok, !GetParam().fails) << one.error;
  for (int jobs : {2, 8}) {
    SCOPED_TRACE(std::to_string(jobs) + " threads");
    const Outcome many = Run(jobs);
    EXPECT_EQ(many.ok, one.ok);
    EXPECT_EQ(many.error, one.error);
    EXPECT_EQ(many.window_ops, one.window_ops);
    ASSERT_EQ(many.tree.size(), one.tree.size());
    for (const auto& [path, content] : one.tree) {
      auto it = many.tree.find(path);
      ASSERT_NE(it, many.tree.end()) << path << " missing";
      EXPECT_TRUE(it->second == content) << path << " differs";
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
