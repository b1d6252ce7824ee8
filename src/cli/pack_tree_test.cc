#include "cli/pack_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unpack/testing/test_tree.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::WriteBytes;

TEST(CollectTreeTest, DirectoriesComeBeforeWhatTheyHoldInNameOrder) {
  TempDir dir;
  fs::create_directories(dir.path() / "b" / "inner");
  fs::create_directories(dir.path() / "a");
  WriteBytes(dir.path() / "b" / "inner" / "z.txt", "z");
  WriteBytes(dir.path() / "b" / "file.bin", "bin");
  WriteBytes(dir.path() / "top.txt", "top");
  WriteBytes(dir.path() / "out.grf", "the archive being written");
  std::error_code no_links;  // left out where the system has none
  fs::create_symlink(dir.path() / "top.txt", dir.path() / "link.txt", no_links);
  fs::create_directories(dir.path() / fs::path(u8"\uD55C"));

  auto entries = CollectTree(dir.path(), "CP949", dir.path() / "out.grf");
  ASSERT_TRUE(entries.ok()) << entries.error().ToString();
  struct Expected {
    std::string name;
    uint8_t kind;
    std::string data;
  };
  const std::vector<Expected> expected = {{"a", 2, ""},
                                          {"b", 2, ""},
                                          {"b\\file.bin", 1, "bin"},
                                          {"b\\inner", 2, ""},
                                          {"b\\inner\\z.txt", 1, "z"},
                                          {"top.txt", 1, "top"},
                                          {"\xC7\xD1", 2, ""}};
  ASSERT_EQ(entries->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, expected[i].name) << i;
    EXPECT_EQ((*entries)[i].kind, expected[i].kind) << i;
    EXPECT_EQ(std::string((*entries)[i].data.begin(), (*entries)[i].data.end()),
              expected[i].data)
        << i;
  }
}

TEST(CollectTreeTest, FailsOnANameTheCodePageCannotHold) {
  TempDir dir;
  WriteBytes(dir.path() / fs::path(u8"\U0001F600.txt"), "smile");
  EXPECT_FALSE(CollectTree(dir.path(), "CP949").ok());
  EXPECT_FALSE(CollectTree(dir.path(), "NO-SUCH-CODE-PAGE").ok());
}

}  // namespace
}  // namespace quarlex
