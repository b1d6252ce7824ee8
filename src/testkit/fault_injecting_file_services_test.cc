#include "testkit/fault_injecting_file_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarlex::testkit {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FaultInjectingFileServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("quarlex-fault-" +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::unique_ptr<FileServices> real_ = NewDefaultFileServices();
};

// Every step of a staged write can be made to fail, and an injected failure
// leaves the disk as a real one would: the old file whole, the new one
// absent, no temporary file.
TEST_F(FaultInjectingFileServicesTest, EveryStepOfAStagedWriteFailsCleanly) {
  const std::vector<uint8_t> data = {'n', 'e', 'w'};
  std::set<std::string> failed;
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 100) << "the faults never stopped";
    SCOPED_TRACE("failing call " + std::to_string(k));
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::ofstream(root_ / "old") << "old";
    FaultInjectingFileServices files(*real_, k);
    Status replaced = ReplaceFile(files, (root_ / "old").string(), data);
    Status created =
        replaced.ok() ? ReplaceFile(files, (root_ / "new").string(), data) : replaced;
    auto info = files.Inspect((root_ / "old").string(), false);
    auto opened = files.OpenIfRegularFile((root_ / "old").string());
    auto free = files.FreeSpace(root_.string());
    if (!files.fault_fired()) {
      EXPECT_TRUE(replaced.ok() && created.ok() && info.ok() && opened.ok() && free.ok());
      EXPECT_EQ(ReadWhole(root_ / "old"), "new");
      EXPECT_EQ(ReadWhole(root_ / "new"), "new");
      break;
    }
    failed.insert(files.failed_call());
    const int failures =
        !replaced.ok() + !created.ok() + !info.ok() + !opened.ok() + !free.ok();
    EXPECT_EQ(failures, replaced.ok() ? 1 : 2) << files.failed_call();
    const std::string old_content = ReadWhole(root_ / "old");
    EXPECT_TRUE(old_content == "old" || old_content == "new");
    for (const auto& name : Listing(root_)) {
      EXPECT_TRUE(name == "old" || (name == "new" && created.ok())) << name;
    }
    if (opened.ok()) opened->reset();
    EXPECT_EQ(files.open_files(), 0);
  }
  EXPECT_EQ(failed,
            (std::set<std::string>{"Append", "BeginStage", "CommitStagedFile", "Finish",
                                   "FreeSpace", "Inspect", "OpenIfRegularFile"}));
}

// MakeDirectoryPath is made of one MakeDirectory a directory (and once more
// for a directory whose parent was missing): each can be made to fail, the
// failure naming the path asked for, what was made before it left in place.
TEST_F(FaultInjectingFileServicesTest, EachDirectoryOfAPathFailsOnItsOwn) {
  const std::string path = (root_ / "a" / "b" / "c").string() + "/";
  // What is below the root after the k-th call failed; the last row when
  // no call did.
  const std::vector<std::vector<std::string>> made = {
      {}, {}, {}, {"a"}, {"a", "a/b"}, {"a", "a/b", "a/b/c"}};
  for (int k = 1; k <= static_cast<int>(made.size()); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    fs::remove_all(root_);
    fs::create_directories(root_);
    FaultInjectingFileServices files(*real_, k);
    Status status = files.MakeDirectoryPath(path);
    std::vector<std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      tree.push_back(e.path().lexically_relative(root_).generic_string());
    }
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, made[k - 1]);
    EXPECT_EQ(files.calls(), std::min(k, 5));
    if (k > 5) {
      EXPECT_TRUE(status.ok()) << status.error().ToString();
      EXPECT_FALSE(files.fault_fired());
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(files.failed_call(), "MakeDirectory");
    const Error expected{"create directory", path, kInjectedFault};
    EXPECT_EQ(status.error().ToString(), expected.ToString());
  }
}

// Calls from several threads are each counted once.
TEST_F(FaultInjectingFileServicesTest, CountsCallsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 50;
  FaultInjectingFileServices files(*real_, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string path =
            (root_ / ("f" + std::to_string(t) + "-" + std::to_string(i))).string();
        (void)ReplaceFile(files, path, std::vector<uint8_t>{'x'});
        (void)files.Inspect(path, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each write: BeginStage, Append, Finish, CommitStagedFile; then Inspect.
  EXPECT_EQ(files.calls(), kThreads * kWrites * 5);
  EXPECT_EQ(Listing(root_).size(), static_cast<size_t>(kThreads * kWrites));
}

}  // namespace
}  // namespace quarlex::testkit
