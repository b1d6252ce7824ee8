// The Unpack button runs the command on the command line's default number
// of threads, with the window's operations on the window's thread.
#include "ui/unpack_button.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_services_wrapper.h"
#include "platform/host_paths.h"
#include "platform/name_converter.h"
#include "platform/system_info.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "unpack/entry_names.h"
#include "unpack/unpack_archive.h"

namespace quarlex {
namespace {

// The default never drops below one thread, even for a CPU count of 0, and stops growing at eight:
// 7 CPUs give 7 jobs, while 9 and 64 both give 8.
TEST(DefaultJobsTest, UsableCpusUpToEight) {
  struct Case {
    int cpus;
    int jobs;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{7, 7}, Case{8, 8},
                        Case{9, 8}, Case{64, 8}}) {
    EXPECT_EQ(DefaultJobs(c.cpus), c.jobs) << c.cpus << " CPUs";
  }
}

// Passes every call on and keeps the threads that staged files.
class StagingThreads : public FileServicesWrapper {
 public:
  using FileServicesWrapper::FileServicesWrapper;
  // Workers may call this at the same time, so the insert is locked. The inner block releases the
  // lock before the call is passed on; held longer, it would make the workers stage one at a time.
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& p) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    return FileServicesWrapper::BeginStage(p);
  }

  // Returns a copy made under the lock, so the caller's set stays valid after this object is gone.
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  // A set, so its size counts distinct threads, however many files each one staged.
  std::set<std::thread::id> threads_;
};

TEST(UnpackButtonTest, UnpacksOnTheDefaultThreadsAndShowsWhatOneThreadShows) {
  // With one CPU the default is also one job, and the check for more than one staging thread below
  // could not hold.
  if (UsableCpuCount() < 2) GTEST_SKIP() << "one usable CPU: the default is one thread";
  testkit::TempDir scratch;
  std::vector<WriterEntry> entries = {testkit::DirEntry("d")};
  for (int f = 0; f < 400; ++f) {
    entries.push_back(
        testkit::FileEntry("d\\f" + std::to_string(f), testkit::Repeated("x", 2000 + f)));
  }
  auto names = NewNameConverter(kDefaultCodePage);
  ASSERT_TRUE(names.ok());
  auto real = NewDefaultFileServices();
  std::vector<std::string> records;
  std::vector<std::set<std::thread::id>> stagers;
  // The order fixes the indexes used below: 0 is the one-thread run, 1 the default run. Each
  // unpacks in its own directory, so the second finds nothing left by the first.
  for (int jobs : {1, 0}) {
    const std::filesystem::path client =
        scratch.path() / ("client" + std::to_string(jobs));
    std::filesystem::create_directories(client);
    testkit::WriteArchive(client / "data.grf", entries);
    testkit::RecordingWindow window(client.string() + kHostSeparator);
    StagingThreads files(*real);
    UnpackButton button(window, files, **names, jobs);
    ASSERT_TRUE(button.Click());
    EXPECT_EQ(window.LastStatus(), "Decoded all Files, have fun");
    std::string record;
    for (const std::string& op : window.ops()) record += op + "\n";
    // The directory's text differs by its name only.
    for (size_t at; (at = record.find(client.string())) != std::string::npos;) {
      // The replacement is shorter than the path, so the record shrinks each time and the search
      // ends.
      record.replace(at, client.string().size(), "CLIENT");
    }
    records.push_back(record);
    stagers.push_back(files.threads());
  }
  EXPECT_EQ(stagers[0].size(), 1u);
  EXPECT_GT(stagers[1].size(), 1u) << "the default run staged on one thread";
  // Compares the operations' order as well as their content.
  EXPECT_EQ(records[1], records[0]);
}

}  // namespace
}  // namespace quarlex
