// Every hostile archive of the table as the input of an update that adds
// one file: either the update is refused with its reason and the archive
// stays byte for byte as it was, nothing else left beside it; or it is
// written, and every entry carried over keeps its record and stored bytes,
// the new file follows them, and the result reads back cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/archive_update.h"
#include "archive/decompress.h"
#include "io/memory_file.h"
#include "platform/file_services.h"
#include "tests/hostile/hostile_archives.h"
#include "testkit/test_tree.h"

namespace quarlex::hostile {

// GoogleTest finds this printer by argument-dependent lookup, which does not look into unnamed
// namespaces, so it has to stay outside the one below.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

namespace {

namespace fs = std::filesystem;

// Parses from memory with callbacks that accept everything, so only the reader itself can reject
// the table. The original image and the updated archive both go through here and are judged alike.
Result<std::vector<ArchiveEntry>> TableOf(const std::vector<uint8_t>& image) {
  MemoryReadableFile file(image, "archive");
  return ReadArchiveDirectory(
      file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
}

// The range must lie inside the image. Offset 46 with CompressedSize 10 yields bytes 46 to 55; a
// zero or negative size yields an empty vector before any iterator is formed.
std::vector<uint8_t> Stored(const std::vector<uint8_t>& image, const ArchiveEntry& e) {
  if (e.CompressedSize <= 0) return {};
  return {image.begin() + e.Offset, image.begin() + e.Offset + e.CompressedSize};
}

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

class UpdateHostileTest : public ::testing::TestWithParam<HostileCase> {};

// No case states which outcome it expects: the status decides which set of checks applies, and a
// refusal must then be justified by the original table.
TEST_P(UpdateHostileTest, RefusedWholeOrCarriedOverExactly) {
  const HostileCase& c = GetParam();
  SCOPED_TRACE(c.about);
  testkit::TempDir dir;
  const fs::path archive = dir.path() / "data.grf";
  const std::vector<uint8_t> image = c.build();
  testkit::WriteBytes(archive, image);
  testkit::WriteBytes(dir.path() / "new.txt", std::string("added by the update"));
  // Taken after new.txt is written, so the input file belongs to the baseline and any leftover
  // from the update shows up as a difference.
  const std::set<std::string> before = Listing(dir.path());

  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  // The last value matches the 19 bytes of text written to new.txt above.
  const std::vector<UpdateAddition> additions = {{"quarlex-update-new.txt", "new.txt",
                                                  (dir.path() / "new.txt").string(),
                                                  false, 19}};
  // Collects a failure from any of the three stages, opening, planning or writing, so the checks
  // below need not know which one refused.
  Status status = Status::Ok();
  auto opened = OpenArchiveForUpdate(*files, archive.string());
  std::optional<UpdatePlan> plan;
  if (!opened.ok()) {
    status = opened.error();
  } else {
    plan = PlanUpdate(opened->entries, opened->file->Length(), {}, additions);
    if (!plan->problems.empty()) {
      status = Error{"plan", plan->problems[0].shown, plan->problems[0].reason};
    } else {
      UpdateOptions options;
      options.threads = 2;
      auto outcome = WriteUpdate(*files, *opened, *plan, additions, options);
      if (!outcome.ok()) status = outcome.error();
    }
  }
  const std::string after_bytes = testkit::ReadBytes(archive);
  EXPECT_EQ(Listing(dir.path()), before);

  // Read from the image in memory, because the file on disk may already have been rewritten.
  auto old_table = TableOf(image);
  if (!status.ok()) {
    EXPECT_FALSE(status.error().reason.empty());
    EXPECT_EQ(after_bytes, std::string(image.begin(), image.end()));
    // Refused only where the table cannot be read or an entry's data
    // cannot be carried over.
    if (old_table.ok()) {
      bool damaged = false;
      for (const ArchiveEntry& e : *old_table) {
        // The sum is made in 64 bits so that large values do not wrap. In a 100-byte image, Offset
        // 90 with CompressedSize 20 ends at 110 and counts as outside.
        const bool outside = e.CompressedSize > 0 &&
                             (e.Offset < 0 || int64_t{e.Offset} + e.CompressedSize >
                                                  static_cast<int64_t>(image.size()));
        damaged =
            damaged || outside || (HasData(e) && !CheckEntryBounds(e, image.size()).ok());
      }
      // A table already holding kMaxEntryCount entries may also be refused, since the update would
      // add one more.
      EXPECT_TRUE(damaged || old_table->size() == kMaxEntryCount)
          << "refused a readable archive: " << status.error().ToString();
    }
    return;
  }
  ASSERT_TRUE(old_table.ok());
  const std::vector<uint8_t> new_image(after_bytes.begin(), after_bytes.end());
  auto new_table = TableOf(new_image);
  ASSERT_TRUE(new_table.ok()) << new_table.error().ToString();
  ASSERT_EQ(new_table->size(), old_table->size() + 1);
  // Entries are paired by index, so carried-over order is checked too. Offsets are not compared,
  // which leaves the update free to move data.
  for (size_t i = 0; i < old_table->size(); ++i) {
    const ArchiveEntry& o = (*old_table)[i];
    const ArchiveEntry& n = (*new_table)[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(n.Name, o.Name);
    EXPECT_EQ(n.Kind, o.Kind);
    EXPECT_EQ(n.Size, o.Size);
    EXPECT_EQ(Stored(new_image, n), Stored(image, o));
  }
  const ArchiveEntry& added = new_table->back();
  EXPECT_EQ(added.Name, "quarlex-update-new.txt");
  std::vector<uint8_t> decoded(static_cast<size_t>(added.Size));
  ASSERT_TRUE(DecompressEntry(Stored(new_image, added), decoded).ok());
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "added by the update");
}

// The case name becomes part of the test name, so each must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, UpdateHostileTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace quarlex::hostile
