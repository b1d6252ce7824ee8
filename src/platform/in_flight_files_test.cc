#include "platform/in_flight_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_services.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;

class InFlightFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarlex-in-flight-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// What the file services keep while a file is written: a new file until it
// is complete, a replacement's temporary until it is committed or removed;
// nothing once done, however it ends.
TEST_F(InFlightFilesTest, TheFileServicesKeepWhatIsBeingWrittenUntilItIsInPlace) {
  auto files = NewDefaultFileServices();
  const std::vector<uint8_t> data = {'n', 'e', 'w'};
  const size_t before = InFlightFiles::Count();
  {
    auto created = files->BeginStage(Path("new.txt"));
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(InFlightFiles::Count(), before + 1);
    ASSERT_TRUE((*created)->Append(data).ok());
    ASSERT_TRUE((*created)->Finish().ok());
    EXPECT_EQ(InFlightFiles::Count(), before);
  }
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "removed");
    std::ofstream(Path("old.txt")) << "old";
    auto staging = files->BeginStage(Path("old.txt"));
    ASSERT_TRUE(staging.ok());
    ASSERT_TRUE((*staging)->Append(data).ok());
    auto staged = (*staging)->Finish();
    ASSERT_TRUE(staged.ok());
    staging->reset();
    EXPECT_EQ(InFlightFiles::Count(), before + 1);
    ASSERT_TRUE(
        (commit ? files->CommitStagedFile(*staged) : files->RemoveStagedFile(*staged))
            .ok());
    EXPECT_EQ(InFlightFiles::Count(), before);
  }
  {
    auto abandoned = files->BeginStage(Path("abandoned.txt"));
    ASSERT_TRUE(abandoned.ok());
    EXPECT_EQ(InFlightFiles::Count(), before + 1);
  }
  EXPECT_EQ(InFlightFiles::Count(), before);
  EXPECT_FALSE(fs::exists(Path("abandoned.txt")));
}

// RemoveAll unlinks every path kept, and only those. It ends the
// registry's use (a later Add waits for the program's end), so it runs in a
// child process.
TEST_F(InFlightFilesTest, RemoveAllUnlinksWhatIsKeptAndNothingElse) {
  for (const char* name : {"a", "b", "c"}) std::ofstream(Path(name)) << name;
  const int a = InFlightFiles::Add(Path("a"));
  const int b = InFlightFiles::Add(Path("b"));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  InFlightFiles::Remove(b);
  const pid_t child = ::fork();
  if (child == 0) {
    InFlightFiles::RemoveAll();
    ::_exit(InFlightFiles::Count() == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_TRUE(fs::exists(Path("b")));
  EXPECT_TRUE(fs::exists(Path("c")));
  InFlightFiles::Remove(a);
  EXPECT_EQ(InFlightFiles::Add(std::string(InFlightFiles::kMaxPath + 1, 'x')), -1);
}

}  // namespace
}  // namespace quarlex
