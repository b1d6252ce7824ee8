// The one job: what it stages, what it leaves, and the kind of each failure,
// which decides whether the pass may try the job again.
#include "unpack/file_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/test_tree.h"
#include "testkit/job_fixture.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::DirEntry;
using testkit::FileEntry;
using testkit::JobFixture;
using testkit::ReadBytes;
using testkit::TempDir;
using testkit::WriteBytes;

WriterEntry Encoded(std::string name, std::vector<uint8_t> data, int32_t size) {
  WriterEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.compressed = true;
  e.size = size;
  return e;
}

std::string Big() { return testkit::Repeated("a line that repeats\n", 40000); }

struct Case {
  const char* what;
  WriterEntry entry;  // the job's entry, after a directory "d"
  // Laid in the client directory before the job.
  std::function<void(const fs::path& client)> setup = nullptr;
  bool skip_identical = false;
  bool cancelled = false;
  bool protect_log = false;  // client/FS.log is the pass's log
  // The outcome: a failure's kind, or none.
  std::optional<JobFailureKind> kind;
  bool skipped = false;
  bool created = false;
  // What the entry's path holds once a staged file is committed; after a
  // failure or a skip the path is as it was before the job.
  std::optional<std::string> after = std::nullopt;
};

const Case kCases[] = {
    {"a new file", FileEntry("d\\a.txt", "new content"), nullptr, false, false, false,
     std::nullopt, false, true, "new content"},
    {"a file over an older one", FileEntry("d\\a.txt", "new content"),
     [](const fs::path& c) { WriteBytes(c / "d" / "a.txt", "old"); }, false, false, false,
     std::nullopt, false, false, "new content"},
    {"a large file in several chunks", FileEntry("d\\a.txt", Big()), nullptr, false,
     false, false, std::nullopt, false, true, Big()},
    {"an identical file, skipped", FileEntry("d\\a.txt", "same"),
     [](const fs::path& c) { WriteBytes(c / "d" / "a.txt", "same"); }, true, false, false,
     std::nullopt, true, false, "same"},
    {"a file differing at its end, replaced", FileEntry("d\\a.txt", Big() + "x"),
     [](const fs::path& c) { WriteBytes(c / "d" / "a.txt", Big() + "y"); }, true, false,
     false, std::nullopt, false, false, Big() + "x"},
    {"a name that climbs out", FileEntry("d\\..\\..\\a.txt", "x"), nullptr, false, false,
     false, JobFailureKind::kRefused},
    {"the archive itself", FileEntry("data.grf", "x"), nullptr, false, false, false,
     JobFailureKind::kRefused},
    {"the log", FileEntry("FS.log", "x"),
     [](const fs::path& c) { WriteBytes(c / "FS.log", "the log"); }, false, false, true,
     JobFailureKind::kRefused, false, false, "the log"},
    {"more output than its data can give", Encoded("d\\a.txt", {0x00, 'a'}, 1000),
     nullptr, false, false, false, JobFailureKind::kCorrupt},
    {"data that reaches before its output",
     Encoded("d\\a.txt", {0x01, 0x10, 0x00, 0x41, 0x42}, 40),
     [](const fs::path& c) { WriteBytes(c / "d" / "a.txt", "old"); }, false, false, false,
     JobFailureKind::kCorrupt, false, false, "old"},
    {"data that ends early", Encoded("d\\a.txt", {0x00, 'a', 'b'}, 5), nullptr, false,
     false, false, JobFailureKind::kCorrupt},
    {"a directory that is missing", FileEntry("nowhere\\a.txt", "x"), nullptr, false,
     false, false, JobFailureKind::kSystem},
    {"a directory in the way", FileEntry("d\\a.txt", "x"),
     [](const fs::path& c) { fs::create_directories(c / "d" / "a.txt"); }, false, false,
     false, JobFailureKind::kSystem},
    {"cancelled by the pass", FileEntry("d\\a.txt", Big()),
     [](const fs::path& c) { WriteBytes(c / "d" / "a.txt", "old"); }, false, true, false,
     JobFailureKind::kStopped, false, false, "old"},
    {"cancelled while comparing", FileEntry("d\\a.txt", Big()),
     [](const fs::path& c) { WriteBytes(c / "d" / "a.txt", Big()); }, true, true, false,
     JobFailureKind::kStopped, false, false, Big()},
};

class FileJobTest : public ::testing::TestWithParam<Case> {};

TEST_P(FileJobTest, OutcomeAndWhatItLeaves) {
  const Case& c = GetParam();
  TempDir scratch;
  JobFixture fixture(scratch.path(), {DirEntry("d"), c.entry});
  fs::create_directories(fixture.client() / "d");
  if (c.setup) c.setup(fixture.client());
  fixture.settings().skip_identical = c.skip_identical;
  if (c.protect_log) {
    fixture.settings().log_path = (fixture.client() / "FS.log").string();
  }
  const FilePlan plan = fixture.Plan(/*ordered=*/true);
  ASSERT_EQ(plan.jobs.size(), 1u);
  const fs::path path = plan.jobs[0].path;
  auto what_is_at = [&]() -> std::optional<std::string> {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    if (fs::is_directory(path)) return "<directory>";
    return ReadBytes(path);
  };
  const std::optional<std::string> before = what_is_at();
  std::atomic<bool> cancel{c.cancelled};
  JobRunner runner(fixture.settings(), plan, &cancel);
  runner.LoadBatch(plan.batches[0]);
  JobOutcome outcome = runner.Run(0, plan.jobs[0].path);

  ASSERT_EQ(outcome.failure.has_value(), c.kind.has_value())
      << (outcome.failure ? outcome.failure->error.ToString() : "no failure");
  if (c.kind) {
    EXPECT_EQ(outcome.failure->kind, *c.kind);
  }
  EXPECT_EQ(outcome.skipped, c.skipped);
  EXPECT_EQ(outcome.staged.has_value(), !c.kind && !c.skipped);
  if (outcome.staged) {
    EXPECT_EQ(outcome.staged->created, c.created);
    ASSERT_TRUE(fixture.files().CommitStagedFile(*outcome.staged).ok());
  }
  EXPECT_TRUE(what_is_at() == (outcome.staged ? c.after : before))
      << "what the path holds differs";
  // Nothing but what the case made and the archive is in the directory:
  // no temporary file is left.
  for (const auto& e : fs::recursive_directory_iterator(fixture.client())) {
    EXPECT_EQ(e.path().filename().string().find(".quarlex-"), std::string::npos)
        << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileJobTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A batch's jobs take their bytes from one read; a failed read fails the
// first job it covered as a failure of the system, and the others read
// their own bytes.
TEST(FileJobBatchTest, OneReadServesTheBatch) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot cut short a file that is open";
#endif
  TempDir scratch;
  JobFixture fixture(scratch.path(),
                     {DirEntry("d"), FileEntry("d\\a", "first"),
                      FileEntry("d\\b", "second"), FileEntry("d\\c", "third")});
  fs::create_directories(fixture.client() / "d");
  const FilePlan plan = fixture.Plan(/*ordered=*/true);
  ASSERT_EQ(plan.batches.size(), 1u);
  JobRunner runner(fixture.settings(), plan);
  runner.LoadBatch(plan.batches[0]);
  // The archive is cut short under the runner: the jobs still get the
  // bytes read with the batch.
  fs::resize_file(fixture.client() / "data.grf", 1);
  for (size_t j = 0; j < 3; ++j) {
    JobOutcome outcome = runner.Run(j, plan.jobs[j].path);
    ASSERT_TRUE(outcome.ok()) << outcome.failure->error.ToString();
    ASSERT_TRUE(fixture.files().CommitStagedFile(*outcome.staged).ok());
  }
  EXPECT_EQ(ReadBytes(fixture.client() / "d" / "c"), "third");
  // Read again from the shortened archive: the batch's read fails its first
  // job, and each other job fails reading alone.
  runner.LoadBatch(plan.batches[0]);
  for (size_t j = 0; j < 3; ++j) {
    JobOutcome outcome = runner.Run(j, plan.jobs[j].path);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure->kind, JobFailureKind::kSystem) << j;
  }
}

}  // namespace
}  // namespace quarlex
