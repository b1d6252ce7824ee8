// The table of an archive as quarlex-cli lists it.
#ifndef QUARLEX_CLI_LISTING_H_
#define QUARLEX_CLI_LISTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_directory.h"

namespace quarlex {

// "file", "directory", or "other" for any other Kind value.
const char* KindName(uint8_t kind);

// A byte count for people: exact ("5018"), or with `human` in powers of
// 1024 with one decimal below ten ("512", "4.9K", "13M", "1.1G").
std::string FormatSize(int64_t bytes, bool human);

struct ListingOptions {
  bool human = false;  // -h: sizes as FormatSize(..., true)
};

// Like `tar -tv`: a header line, then one line per entry (kind spelled out
// with the raw value for an unknown one, size, compressed size, name) with
// the numbers right-aligned, then a totals line: files, directories, the
// files' bytes and compressed bytes, the ratio, and how many entries share
// their stored data with another when any does. `names` holds each entry's
// name in system text; names are shown as DisplayName shows them. Every
// line ends in '\n'.
std::string FormatListing(const std::vector<ArchiveEntry>& entries,
                          const std::vector<std::string>& names,
                          const ListingOptions& options = {});

// One JSON object per entry, for scripts: "archive" (as given), "name"
// (system text, the host's separators), "kind" ("file", "directory" or
// "other"), "kind_value" (the stored byte), "offset", "compressed_size",
// "size" and "name_length" (the stored name's bytes).
std::string FormatListingJson(const std::vector<ArchiveEntry>& entries,
                              const std::vector<std::string>& names,
                              const std::string& archive);

// Several archives' JSON objects in one array, as FormatListingJson makes
// them: `objects` is what FormatListingJson returned for each.
std::string JoinListingJson(const std::vector<std::string>& objects);

}  // namespace quarlex

#endif  // QUARLEX_CLI_LISTING_H_
