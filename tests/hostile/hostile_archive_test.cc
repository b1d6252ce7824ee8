// The test bed: every hostile archive of the table through the real
// UnpackArchive, the real POSIX file services and the CP949 name converter,
// into a fresh sandbox, on one thread and on four (which must end the same). Each row
// must end as the table says, and for every row nothing may change but what the row
// lists: no file outside the client directory, no existing file it does not name, no
// temporary file left.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "tests/hostile/hostile_archives.h"
#include "tests/hostile/sandbox.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "unpack/unpack_archive.h"

namespace quarlex::hostile {

// Names the row in gtest's messages instead of dumping its bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

namespace {

class HostileArchiveTest : public ::testing::TestWithParam<std::tuple<HostileCase, int>> {
};

TEST_P(HostileArchiveTest, EndsAsTheTableSaysAndChangesNothingElse) {
  const HostileCase& c = std::get<0>(GetParam());
  const int jobs = std::get<1>(GetParam());
  SCOPED_TRACE(c.about);
  Sandbox box;
  box.Lay(c.before);
  const std::string& archive = c.archive_name;
  testkit::WriteBytes(box.client() / archive, c.build());
  const auto before = Snapshot(box.root());

  testkit::RecordingWindow window(box.client_text());
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  auto names = NewNameConverter(kDefaultCodePage);
  ASSERT_TRUE(names.ok()) << names.error().ToString();
  UnpackContext context{&window, files.get(), names->get(), {}};
  context.options.rules = c.rules;
  context.options.jobs = jobs;
  context.options.skip_identical = c.skip_identical;
  const Status status = UnpackArchive(archive, context);

  if (c.unpacks) {
    EXPECT_TRUE(status.ok()) << status.error().ToString();
    EXPECT_EQ(window.LastStatus(), archive + " : Done Unpacking");
  } else {
    ASSERT_FALSE(status.ok()) << "the run must fail: " << c.reason;
    EXPECT_NE(status.error().ToString().find(c.reason), std::string::npos)
        << "reason: " << status.error().ToString();
    EXPECT_EQ(window.LastStatus(), archive + " : Error, Unpacking Aborted");
  }

  // What the sandbox must hold now: the old tree, with the row's files and
  // directories added or replaced. FS.log is the run's own record, unless
  // it is the archive.
  auto expected = before;
  std::map<std::string, std::string> changed_files = c.files;
  std::vector<std::string> directories = c.directories;
  if (c.expand) c.expand(changed_files, directories);
  for (const auto& [path, content] : changed_files) {
    expected[Sandbox::ClientPrefix() + path] = "file:" + content;
  }
  for (const std::string& path : directories) {
    expected[Sandbox::ClientPrefix() + path] = "dir";
  }
  auto after = Snapshot(box.root());
  const std::string log = Sandbox::ClientPrefix() + "FS.log";
  if (archive != "FS.log") {
    expected.erase(log);
    after.erase(log);
  }
  for (const std::string& line : Differences(expected, after)) {
    ADD_FAILURE() << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileArchiveTest,
    ::testing::Combine(::testing::ValuesIn(TestBedCases()), ::testing::Values(1, 4)),
    [](const ::testing::TestParamInfo<std::tuple<HostileCase, int>>& info) {
      return std::get<0>(info.param).name + "_Jobs" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace quarlex::hostile
