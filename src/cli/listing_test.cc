#include "cli/listing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarlex {
namespace {

std::vector<ArchiveEntry> SampleTable() {
  return {
      {4, 2, 0, 0, 0, "data"},
      {10, 1, 1, 12345, 100000, "data\\a.txt"},
      {1, 7, -5, 3, 2, "x"},
  };
}

TEST(FormatListingTest, OneAlignedLinePerEntry) {
  const std::vector<std::string> names = {"data", "data\\a.txt", "x"};
  EXPECT_EQ(FormatListing(SampleTable(), names),
            "dir           0     0 data\n"
            "file     100000 12345 data\\a.txt\n"
            "kind 7        2     3 x\n");
}

TEST(FormatListingTest, JsonHoldsEveryField) {
  const std::vector<std::string> names = {"data", "data\\a.txt",
                                          "\xED\x95\x9C"};  // converted text
  auto json = nlohmann::json::parse(FormatListingJson(SampleTable(), names));
  ASSERT_EQ(json.size(), 3u);
  const auto table = SampleTable();
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(json[i]["NameLength"], table[i].NameLength);
    EXPECT_EQ(json[i]["Kind"], table[i].Kind);
    EXPECT_EQ(json[i]["Offset"], table[i].Offset);
    EXPECT_EQ(json[i]["CompressedSize"], table[i].CompressedSize);
    EXPECT_EQ(json[i]["Size"], table[i].Size);
    EXPECT_EQ(json[i]["Name"], names[i]);
    EXPECT_EQ(json[i].size(), 6u);
  }
}

}  // namespace
}  // namespace quarlex
