// The job sources: the threaded one hands over, job by job, what the inline
// one would, keeps within its bounds, and on cancel leaves nothing staged.
#include "unpack/job_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_services_wrapper.h"
#include "testkit/test_tree.h"
#include "testkit/job_fixture.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::DirEntry;
using testkit::FileEntry;
using testkit::JobFixture;
using testkit::ListTree;
using testkit::TempDir;

// Passes every call on and keeps count of the staged files that are
// neither committed nor removed, and of the most there were at once.
class StagingCounter : public FileServicesWrapper {
 public:
  using FileServicesWrapper::FileServicesWrapper;

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    auto begun = FileServicesWrapper::BeginStage(path);
    if (begun.ok()) {
      const int now = ++outstanding_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
    }
    return begun;
  }
  Status CommitStagedFile(const StagedFile& staged) override {
    --outstanding_;
    return FileServicesWrapper::CommitStagedFile(staged);
  }
  Status RemoveStagedFile(const StagedFile& staged) override {
    --outstanding_;
    return FileServicesWrapper::RemoveStagedFile(staged);
  }

  int outstanding() const { return outstanding_.load(); }
  int most() const { return most_.load(); }

 private:
  std::atomic<int> outstanding_{0};
  std::atomic<int> most_{0};
};

std::vector<WriterEntry> Files(int count) {
  std::vector<WriterEntry> entries = {DirEntry("d")};
  for (int f = 0; f < count; ++f) {
    entries.push_back(
        FileEntry("d\\f" + std::to_string(f),
                  testkit::Repeated("file " + std::to_string(f) + "\n", 1 + f % 50)));
  }
  return entries;
}

// Every job taken and committed in order, as the committer does.
void TakeAll(JobSource& source, JobFixture& fixture, const FilePlan& plan) {
  for (size_t j = 0; j < plan.jobs.size(); ++j) {
    JobOutcome outcome = source.Take(j, plan.jobs[j].path);
    ASSERT_TRUE(outcome.ok()) << outcome.failure->error.ToString();
    ASSERT_TRUE(outcome.staged);
    ASSERT_TRUE(fixture.files().CommitStagedFile(*outcome.staged).ok());
    source.Committed(j);
  }
}

struct BoundsCase {
  const char* what;
  int threads;
  SourceBounds bounds;
  int most;  // staged files not committed, at most
};

const BoundsCase kBoundsCases[] = {
    {"one file ahead", 4, {1, INT64_MAX}, 1},
    {"three files ahead", 4, {3, INT64_MAX}, 3},
    {"one byte ahead", 4, {1024, 1}, 1},
    {"one thread, two files ahead", 1, {2, INT64_MAX}, 2},
};

class JobSourceBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(JobSourceBoundsTest, StagesNoMoreThanItsBoundsAndWhatInlineDoes) {
  const BoundsCase& c = GetParam();
  TempDir scratch;
  auto real = NewDefaultFileServices();
  StagingCounter counter(*real);
  JobFixture fixture(scratch.path(), Files(300), &counter);
  fs::create_directories(fixture.client() / "d");
  // Small batches, so that several workers hold jobs at once.
  const FilePlan plan = fixture.Plan(/*ordered=*/true, BatchLimits{4, 1 << 20});
  {
    ThreadedJobSource source(fixture.settings(), plan, c.threads, c.bounds, nullptr);
    ASSERT_EQ(source.started(), static_cast<size_t>(c.threads));
    TakeAll(source, fixture, plan);
  }
  EXPECT_LE(counter.most(), c.most);
  EXPECT_EQ(counter.outstanding(), 0);
  const auto threaded = ListTree(fixture.client());

  fs::remove_all(fixture.client() / "d");
  fs::create_directories(fixture.client() / "d");
  const FilePlan unordered = fixture.Plan(/*ordered=*/false);
  InlineJobSource inline_source(fixture.settings(), unordered);
  for (size_t j = 0; j < unordered.jobs.size(); ++j) {
    JobOutcome outcome = inline_source.Take(j, plan.jobs[j].path);
    ASSERT_TRUE(outcome.ok());
    ASSERT_TRUE(fixture.files().CommitStagedFile(*outcome.staged).ok());
  }
  EXPECT_TRUE(ListTree(fixture.client()) == threaded);
}

INSTANTIATE_TEST_SUITE_P(Bounds, JobSourceBoundsTest, ::testing::ValuesIn(kBoundsCases),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A Take for a path the plan did not give, or after a cancel, hands over
// nothing; the cancel removes every file the workers staged ahead, new
// ones included, and leaves the committed ones.
TEST(ThreadedJobSourceTest, AnotherPathThenCancelLeavesOnlyWhatWasCommitted) {
  for (size_t at : {size_t{0}, size_t{1}, size_t{40}}) {
    SCOPED_TRACE("another path at job " + std::to_string(at));
    TempDir scratch;
    auto real = NewDefaultFileServices();
    StagingCounter counter(*real);
    JobFixture fixture(scratch.path(), Files(120), &counter);
    fs::create_directories(fixture.client() / "d");
    const FilePlan plan = fixture.Plan(/*ordered=*/true, BatchLimits{8, 1 << 20});
    ThreadedJobSource source(fixture.settings(), plan, 4, SourceBounds{}, nullptr);
    for (size_t j = 0; j < at; ++j) {
      JobOutcome outcome = source.Take(j, plan.jobs[j].path);
      ASSERT_TRUE(outcome.ok());
      ASSERT_TRUE(fixture.files().CommitStagedFile(*outcome.staged).ok());
      source.Committed(j);
    }
    JobOutcome other = source.Take(at, plan.jobs[at].path + "x");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.failure->kind, JobFailureKind::kStopped);
    EXPECT_FALSE(other.staged);
    source.Cancel();
    EXPECT_EQ(counter.outstanding(), 0);
    JobOutcome after = source.Take(at + 1, plan.jobs[at + 1].path);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.failure->kind, JobFailureKind::kStopped);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(fixture.client() / "d")) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, at);
  }
}

}  // namespace
}  // namespace quarlex
