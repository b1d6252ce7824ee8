#include "unpack/verify_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "platform/memory_file.h"
#include "unpack/testing/test_tree.h"

namespace quarlex {
namespace {

using testkit::DirEntry;
using testkit::FileEntry;

WriterEntry CutShort(std::string name) {
  WriterEntry e = FileEntry(std::move(name), "");
  const std::vector<uint8_t> data(64, 'z');
  e.data = StoreEntry(data);
  e.data.resize(10);
  e.compressed = true;
  e.size = 64;
  return e;
}

TEST(VerifyArchiveTest, ReportsEachBadEntryAndDecodesTheRest) {
  auto image = BuildArchive({DirEntry("d"), FileEntry("d\\good.txt", "good"),
                             CutShort("d\\short.bin"), FileEntry("empty", ""),
                             DirEntry("..\\up"), FileEntry("ok2", "second")});
  ASSERT_TRUE(image.ok());
  MemoryReadableFile file(*image, "data.grf");
  auto report = VerifyArchive(file, nullptr, NameRules::kPosix);
  ASSERT_TRUE(report.ok()) << report.error().ToString();
  EXPECT_EQ(report->entries, 6);
  EXPECT_EQ(report->files_decoded, 2);
  ASSERT_EQ(report->problems.size(), 2u);
  EXPECT_EQ(report->problems[0].index, 2);
  EXPECT_EQ(report->problems[0].name, "d\\short.bin");
  EXPECT_EQ(report->problems[1].index, 4);
  EXPECT_EQ(report->problems[1].name, "..\\up");
  EXPECT_FALSE(report->ok());
}

TEST(VerifyArchiveTest, AnUnreadableTableIsTheResultsError) {
  MemoryReadableFile file(std::vector<uint8_t>(8, 0), "short.grf");
  EXPECT_FALSE(VerifyArchive(file, nullptr).ok());
}

}  // namespace
}  // namespace quarlex
