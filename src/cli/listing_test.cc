/*
 * Checks the listing, the size format and the JSON against one small table of four entries. The
 * table mixes a directory, an unknown kind and two files with the same stored range, so that one
 * set of data reaches the kind column, the totals and the count of shared data. Each test supplies
 * its own converted names, in the table's order.
 */
#include "cli/listing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarlex {
namespace {

// The second and fourth entries have the same offset and compressed size, which yields the "2
// entries sharing stored data" in the totals. The third has kind 7, neither file nor directory, so
// its sizes must stay out of the byte totals.
std::vector<ArchiveEntry> SampleTable() {
  return {
      {4, 2, 0, 0, 0, "data"},
      {10, 1, 1, 12345, 100000, "data\\a.txt"},
      {1, 7, -5, 3, 2, "x"},
      {6, 1, 1, 12345, 100000, "same"},
  };
}

// The third name carries a terminal escape sequence, which must come out as the visible text \033
// and not as the control byte.
TEST(FormatListingTest, HeaderAlignedLinesAndTotals) {
  const std::vector<std::string> names = {"data", "data\\a.txt", "x\033[2J", "same"};
#ifdef _WIN32
  const char* shown = "data\\a.txt";
#else
  const char* shown = "data/a.txt";
#endif
  EXPECT_EQ(FormatListing(SampleTable(), names),
            std::string("kind         size  compressed  name\n"
                        "directory       0           0  data\n"
                        "file       100000       12345  ") +
                shown +
                "\n"
                "other (7)       2           3  x\\033[2J\n"
                "file       100000       12345  same\n"
                "2 files, 1 directory, 1 other, 200000 bytes, 24690 compressed (12.3%), "
                "2 entries sharing stored data\n");
  // Totals are rounded from exact sums, not from the rounded rows: two files of 13K give 25K,
  // since 24690 / 1024 is 24.1. The ratio stays at 12.3% because it too uses exact bytes.
  EXPECT_EQ(FormatListing(SampleTable(), names, {.human = true}),
            std::string("kind       size  compressed  name\n"
                        "directory     0           0  data\n"
                        "file        98K         13K  ") +
                shown +
                "\n"
                "other (7)     2           3  x\\033[2J\n"
                "file        98K         13K  same\n"
                "2 files, 1 directory, 1 other, 196K bytes, 25K compressed (12.3%), "
                "2 entries sharing stored data\n");
}

// The cases sit at the edges: 1023 is the last exact size, 1025 must round up to 1.1K, and 1048575
// must move on to the next unit.
TEST(FormatSizeTest, ExactOrHuman) {
  const struct {
    int64_t bytes;
    bool human;
    const char* text;
  } cases[] = {
      {0, true, "0"},
      {1023, true, "1023"},
      {1024, true, "1.0K"},
      {1025, true, "1.1K"},
      {10 * 1024, true, "10K"},
      {1048575, true, "1.0M"},
      {5 << 20, true, "5.0M"},
      {int64_t{3} << 30, true, "3.0G"},
      {123456789, false, "123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatSize(c.bytes, c.human), c.text);
  }
}

TEST(FormatListingTest, JsonHoldsEveryField) {
  const std::vector<std::string> names = {"data", "data\\a.txt", "\xED\x95\x9C",
                                          "same"};  // converted text
  // The empty archive in the middle must add neither an object nor a comma, so 4 + 0 + 4 objects
  // are expected.
  auto json = nlohmann::json::parse(
      JoinListingJson({FormatListingJson(SampleTable(), names, "d.grf"),
                       FormatListingJson({}, {}, "empty.grf"),
                       FormatListingJson(SampleTable(), names, "e.grf")}));
  ASSERT_EQ(json.size(), 8u);
  const auto table = SampleTable();
  const char* kinds[] = {"directory", "file", "other", "file"};
  for (size_t i = 0; i < json.size(); ++i) {
    // Maps both archives' objects back to the same table: objects 1 and 5 both stand for entry 1.
    const size_t k = i % table.size();
    EXPECT_EQ(json[i]["archive"], i < 4 ? "d.grf" : "e.grf");
    EXPECT_EQ(json[i]["name_length"], table[k].NameLength);
    EXPECT_EQ(json[i]["kind"], kinds[k]);
    EXPECT_EQ(json[i]["kind_value"], table[k].Kind);
    EXPECT_EQ(json[i]["offset"], table[k].Offset);
    EXPECT_EQ(json[i]["compressed_size"], table[k].CompressedSize);
    EXPECT_EQ(json[i]["size"], table[k].Size);
    // Fails when a field is added to the objects, so that a new one gets its own check here.
    EXPECT_EQ(json[i].size(), 8u);
  }
#ifndef _WIN32
  EXPECT_EQ(json[1]["name"], "data/a.txt");
#endif
  EXPECT_EQ(json[2]["name"], "\xED\x95\x9C");
  EXPECT_EQ(nlohmann::json::parse(JoinListingJson({})), nlohmann::json::array());
}

}  // namespace
}  // namespace quarlex
