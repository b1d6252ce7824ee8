// The table of an archive as quarlex-cli lists it.
#ifndef QUARLEX_CLI_LISTING_H_
#define QUARLEX_CLI_LISTING_H_

#include <string>
#include <vector>

#include "archive/archive_directory.h"

namespace quarlex {

// One line per entry, like `tar -tv`: kind ("file", "dir" or "kind N"),
// size, compressed size and name, the numbers right-aligned in columns.
// `names` holds each entry's name in system text. Every line ends in '\n'.
std::string FormatListing(const std::vector<ArchiveEntry>& entries,
                          const std::vector<std::string>& names);

// A JSON array with one object per entry holding every ArchiveEntry field
// under its own name (NameLength, Kind, Offset, CompressedSize, Size, Name),
// Name in system text.
std::string FormatListingJson(const std::vector<ArchiveEntry>& entries,
                              const std::vector<std::string>& names);

}  // namespace quarlex

#endif  // QUARLEX_CLI_LISTING_H_
