// The committer: whatever its source, the pass ends as on one thread, where
// the paths change midway and where the workers meet failures one thread
// would not.
#include "unpack/file_pass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// Passes every call on, but fails BeginStage for `path` when it is made
// away from the thread that built it: a failure only a worker meets.
class WorkerOnlyFault : public FileServicesWrapper {
 public:
  // The constructing thread becomes the exempt one, so the object has to be built on the thread
  // that later starts the pass.
  WorkerOnlyFault(FileServices& inner, std::string path)
      : FileServicesWrapper(inner),
        path_(std::move(path)),
        owner_(std::this_thread::get_id()) {}

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& p) override {
    // Both conditions must hold: the same path staged from the owning thread goes on to the
    // wrapped services, so the file can still be written from there.
    if (p == path_ && std::this_thread::get_id() != owner_) {
      return Error{"create file", p, "No space left on device"};
    }
    return FileServicesWrapper::BeginStage(p);
  }

 private:
  const std::string path_;
  const std::thread::id owner_;
};

std::vector<WriterEntry> Files() {
  std::vector<WriterEntry> entries = {DirEntry("d")};
  for (int f = 0; f < 150; ++f) {
    entries.push_back(
        FileEntry("d\\f" + std::to_string(f),
                  testkit::Repeated("f" + std::to_string(f) + " ", 10 + f)));
  }
  return entries;
}

struct Case {
  const char* what;
  int threads;
  SourceBounds bounds;
  // From this table entry on, path_of builds paths below "other/".
  size_t moved_at = SIZE_MAX;
  // A worker's BeginStage fails for this table entry's file.
  size_t worker_fault_at = SIZE_MAX;
  bool other_has_tree = true;  // "other/d" exists
};

// In the last row the fault lies on the client path of entry 90, while path_of answers with paths
// below "other/" from entry 20 on: the path that fails is no longer the one path_of gives.
const Case kCases[] = {
    {"no change, 4 threads", 4, {}},
    {"paths move at the first entry", 4, {}, 1},
    {"paths move midway", 4, {}, 70},
    {"paths move midway, bounds 1", 4, {1, 1}, 70},
    {"paths move at the last entry", 4, {}, 150},
    {"paths move to where the directory is missing", 4, {}, 30, SIZE_MAX, false},
    {"a failure only a worker meets", 4, {}, SIZE_MAX, 40},
    {"a failure only a worker meets, bounds 1", 8, {1, 1}, SIZE_MAX, 40},
    {"a worker's failure after the paths moved", 4, {}, 20, 90},
};

class FilePassTest : public ::testing::TestWithParam<Case> {
 protected:
  struct Outcome {
    std::map<std::string, std::string> tree;
    std::string result;
    std::vector<std::string> written;
  };

  Outcome Run(int threads) {
    const Case& c = GetParam();
    // Both runs use the same directory, emptied first, because the outcomes hold full paths: a
    // second scratch directory would make equal runs compare unequal.
    for (const auto& e : fs::directory_iterator(scratch.path())) fs::remove_all(e.path());
    auto real = NewDefaultFileServices();
    // Has to match what BeginStage receives character for character. With worker_fault_at 40 it
    // names file f39, since the directory takes entry 0.
    const std::string fault_path =
        c.worker_fault_at == SIZE_MAX
            ? ""
            : JoinEntryPath((scratch.path() / "client").string() + "/",
                            "d\\f" + std::to_string(c.worker_fault_at - 1));
    // Declared after the services it wraps and before the fixture that is given its address, so it
    // is destroyed between the two.
    WorkerOnlyFault faulty(*real, fault_path);
    JobFixture fixture(scratch.path(), Files(), &faulty);
    fs::create_directories(fixture.client() / "d");
    if (c.other_has_tree) fs::create_directories(scratch.path() / "other" / "d");
    const std::string other = (scratch.path() / "other").string() + "/";
    FilePassSettings settings;
    settings.job = fixture.settings();
    settings.threads = threads;
    settings.bounds = c.bounds;
    // An unordered plan has neither paths nor waits, which suits one thread only. Eight jobs at
    // most to a batch cuts the 150 files into at least 19 batches.
    const FilePlan plan = fixture.Plan(/*ordered=*/threads > 1, BatchLimits{8, 1 << 20});
    Outcome outcome;
    FilePassHooks hooks;
    hooks.show_entry = [](size_t) { return Status::Ok(); };
    hooks.path_of = [&](size_t i) {
      return fixture.PathOf(i, i >= c.moved_at ? other : fixture.target());
    };
    // Keeps the order of the calls, and appends without a lock, so the pass must not make two such
    // calls at once.
    hooks.on_file_written = [&](const std::string& path, const ArchiveEntry&) {
      outcome.written.push_back(path);
    };
    Status status = RunFilePass(settings, plan, hooks);
    outcome.result = status.ok() ? "ok" : status.error().ToString();
    outcome.tree = ListTree(scratch.path());
    return outcome;
  }

  TempDir scratch;
};

// The run on one thread is the reference. No expected result is written down, so a case that ends
// in an error must give the same error text too.
TEST_P(FilePassTest, EndsAsOnOneThread) {
  const Outcome one = Run(1);
  const Outcome many = Run(GetParam().threads);
  EXPECT_EQ(many.result, one.result);
  EXPECT_EQ(many.written, one.written);
  EXPECT_TRUE(many.tree == one.tree) << "the trees differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, FilePassTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // gtest takes only ASCII letters, digits and underscores here, and each
                           // name once: "no change, 4 threads" becomes no_change__4_threads.
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quarlex
