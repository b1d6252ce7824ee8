#include "cli/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quarlex {
namespace {

std::string KindText(uint8_t kind) {
  if (kind == kEntryFile) return "file";
  if (kind == kEntryDirectory) return "dir";
  return fmt::format("kind {}", kind);
}

}  // namespace

std::string FormatListing(const std::vector<ArchiveEntry>& entries,
                          const std::vector<std::string>& names) {
  size_t size_width = 1, compressed_width = 1;
  for (const ArchiveEntry& e : entries) {
    size_width = std::max(size_width, fmt::formatted_size("{}", e.Size));
    compressed_width =
        std::max(compressed_width, fmt::formatted_size("{}", e.CompressedSize));
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    out +=
        fmt::format("{:<8} {:>{}} {:>{}} {}\n", KindText(e.Kind), e.Size,
                    size_width, e.CompressedSize, compressed_width, names[i]);
  }
  return out;
}

std::string FormatListingJson(const std::vector<ArchiveEntry>& entries,
                              const std::vector<std::string>& names) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    array.push_back({{"NameLength", e.NameLength},
                     {"Kind", e.Kind},
                     {"Offset", e.Offset},
                     {"CompressedSize", e.CompressedSize},
                     {"Size", e.Size},
                     {"Name", names[i]}});
  }
  // Names are converted text; should a byte still be no UTF-8, it is
  // replaced rather than failing the listing.
  return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

}  // namespace quarlex
