#include "platform/file_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace quarlex {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteWhole(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Names of everything in `dir`, to prove that no temporary file is left.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarlex-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    files_ = NewDefaultFileServices();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string P(const std::string& rel) const { return root_.string() + "/" + rel; }

  fs::path root_;
  std::unique_ptr<FileServices> files_;
};

TEST_F(FileServicesTest, ExistenceTestSeesOnlyRegularFiles) {
  WriteWhole(P("file"), "x");
  fs::create_directory(P("dir"));
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {"file", true},      {"dir", false},     {"missing", false},
      {"file/below", false}, {"dir/../file", true}, {"*", false},
      // A '\\' is part of a name: "dir\\..\\file" is one missing file.
      {"dir\\..\\file", false},
  };
  for (const auto& c : cases) {
    auto r = files_->FileExists(P(c.path));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().ToString();
    EXPECT_EQ(*r, c.exists) << c.path;
  }
}

TEST_F(FileServicesTest, OpenForReadingFailsWithReason) {
  fs::create_directory(P("dir"));
  for (std::string rel : {"missing", "dir"}) {
    auto r = files_->OpenForReading(P(rel));
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().operation, "open for reading");
    EXPECT_EQ(r.error().path, P(rel));
    EXPECT_FALSE(r.error().reason.empty());
  }
}

TEST_F(FileServicesTest, ReadsAreExactAcrossTheBuffer) {
  // Larger than the read buffer, so both buffered and direct reads are used.
  std::vector<uint8_t> content(200 * 1024);
  std::iota(content.begin(), content.end(), 0);
  {
    std::ofstream out(P("data"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), content.size());
  }
  auto file = files_->OpenForReading(P("data"));
  ASSERT_TRUE(file.ok());
  ReadableFile& f = **file;
  EXPECT_EQ(f.Length(), static_cast<int64_t>(content.size()));

  struct Step {
    bool at;  // ReadAt(position) or ReadNext
    int64_t position;
    size_t count;
  } steps[] = {
      {true, 10, 4},           {false, 14, 1},        {false, 15, 65530},
      {false, 65545, 100},     {true, 0, 150 * 1024}, {false, 150 * 1024, 7},
      {true, 65535, 2},        {true, 204795, 5},
  };
  for (const auto& s : steps) {
    std::vector<uint8_t> got(s.count);
    Status st = s.at ? f.ReadAt(s.position, got) : f.ReadNext(got);
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + s.position))
        << "read of " << s.count << " at " << s.position;
  }
}

TEST_F(FileServicesTest, ReadsOutsideTheFileFail) {
  WriteWhole(P("small"), "0123456789");
  auto file = files_->OpenForReading(P("small"));
  ASSERT_TRUE(file.ok());
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE((*file)->ReadAt(-1, buf).ok());
  EXPECT_FALSE((*file)->ReadAt(7, buf).ok());
  EXPECT_FALSE((*file)->ReadAt(11, std::span<uint8_t>(buf.data(), 0)).ok());
  EXPECT_TRUE((*file)->ReadAt(6, buf).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "6789");
  std::vector<uint8_t> one(1);
  Status past = (*file)->ReadNext(one);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().reason.find("past the end"), std::string::npos);
}

TEST_F(FileServicesTest, ReplaceFileWritesNewAndReplacesExisting) {
  ASSERT_TRUE(files_->ReplaceFile(P("new.txt"), Bytes("fresh")).ok());
  EXPECT_EQ(ReadWhole(P("new.txt")), "fresh");

  WriteWhole(P("old.txt"), "a much longer old content");
  ASSERT_TRUE(files_->ReplaceFile(P("old.txt"), Bytes("short")).ok());
  EXPECT_EQ(ReadWhole(P("old.txt")), "short");

  ASSERT_TRUE(files_->ReplaceFile(P("empty"), {}).ok());
  EXPECT_EQ(fs::file_size(P("empty")), 0u);
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{"empty", "new.txt", "old.txt"}));
}

// The core builds paths in '/' (JoinEntryPath); a '\\' that reaches the
// system belongs to the name, as it does for the system itself.
TEST_F(FileServicesTest, ReplaceFileKeepsBackslashesInNames) {
  fs::create_directories(P("a/b"));
  ASSERT_TRUE(files_->ReplaceFile(P("a\\b\\c.bin"), Bytes("c")).ok());
  EXPECT_EQ(ReadWhole(P("a\\b\\c.bin")), "c");
  EXPECT_EQ(Listing(P("a/b")), std::vector<std::string>{});
}

TEST_F(FileServicesTest, FailedReplaceChangesNothing) {
  fs::create_directory(P("dir"));
  WriteWhole(P("dir/inner"), "keep");
  WriteWhole(P("plain"), "file");
  struct Case {
    std::string target;
    std::string operation;
  } cases[] = {
      {"missing-dir/a.txt", "create file"},  // its directory does not exist
      {"dir", "replace file"},               // a directory is in the way
      {"plain/a.txt", "create file"},        // a file is where a directory should be
  };
  for (const auto& c : cases) {
    Status s = files_->ReplaceFile(P(c.target), Bytes("data"));
    ASSERT_FALSE(s.ok()) << c.target;
    EXPECT_EQ(s.error().operation, c.operation) << c.target;
    EXPECT_EQ(s.error().path, P(c.target));
  }
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{"dir", "plain"}));
  EXPECT_EQ(Listing(P("dir")), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(ReadWhole(P("dir/inner")), "keep");
  EXPECT_EQ(ReadWhole(P("plain")), "file");
}

TEST_F(FileServicesTest, ReplaceFileDoesNotWriteThroughALink) {
  WriteWhole(P("outside"), "precious");
  fs::create_symlink(P("outside"), P("link"));
  ASSERT_TRUE(files_->ReplaceFile(P("link"), Bytes("new")).ok());
  EXPECT_EQ(ReadWhole(P("outside")), "precious");
  EXPECT_FALSE(fs::is_symlink(P("link")));
  EXPECT_EQ(ReadWhole(P("link")), "new");
}

TEST_F(FileServicesTest, MakeDirectoryPathCreatesEveryMissingLevel) {
  EXPECT_TRUE(files_->MakeDirectoryPath(P("x/y/z/")).ok());
  EXPECT_TRUE(fs::is_directory(P("x/y/z")));
  // A '\\' belongs to a name: one directory "p\\q" holding "r\\".
  EXPECT_TRUE(files_->MakeDirectoryPath(P("p\\q/r\\")).ok());
  EXPECT_TRUE(fs::is_directory(P("p\\q/r\\")));
  EXPECT_FALSE(fs::exists(P("p")));
  EXPECT_TRUE(files_->MakeDirectoryPath(P("x/y/")).ok());  // already there

  WriteWhole(P("blocker"), "");
  EXPECT_FALSE(files_->MakeDirectoryPath(P("blocker/sub/")).ok());
  EXPECT_FALSE(files_->MakeDirectoryPath(P("blocker/")).ok());
  EXPECT_TRUE(fs::is_regular_file(P("blocker")));
}

TEST_F(FileServicesTest, LogAppendsLinesWithCrLf) {
  WriteWhole(P("FS.log"), "earlier\r\n");
  {
    auto log = files_->OpenForAppending(P("FS.log"));
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->WriteLine("D:\\client\\").ok());
    ASSERT_TRUE((*log)->WriteLine("").ok());
    ASSERT_TRUE((*log)->Close().ok());
    EXPECT_TRUE((*log)->Close().ok());  // closing twice does nothing
  }
  EXPECT_EQ(ReadWhole(P("FS.log")), "earlier\r\nD:\\client\\\r\n\r\n");

  auto created = files_->OpenForAppending(P("fresh.log"));
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE((*created)->Close().ok());
  EXPECT_TRUE(fs::exists(P("fresh.log")));

  auto bad = files_->OpenForAppending(P("no-dir/FS.log"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().operation, "open for appending");
}

}  // namespace
}  // namespace quarlex
