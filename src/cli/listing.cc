/*
 * Turns an archive's entries and their converted names into text for people or JSON for scripts.
 * The text listing goes over the entries twice, first to find column widths and totals, then to
 * write the rows. The JSON is made in two steps: FormatListingJson gives one archive's objects
 * without brackets, and JoinListingJson wraps the pieces of several archives into one array.
 * Entries and names are paired by index, so names needs at least as many elements as entries.
 */
#include "cli/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"
#include "unpack/verify_archive.h"

namespace quarlex {
namespace {

std::string KindText(uint8_t kind) {
  if (kind == kEntryFile || kind == kEntryDirectory) return KindName(kind);
  return fmt::format("other ({})", kind);
}

}  // namespace

const char* KindName(uint8_t kind) {
  if (kind == kEntryFile) return "file";
  if (kind == kEntryDirectory) return "directory";
  return "other";
}

std::string FormatSize(int64_t bytes, bool human) {
  if (!human || bytes < 1024) return fmt::format("{}", bytes);
  static constexpr const char kUnits[] = "KMGTPE";
  double value = static_cast<double>(bytes);
  // Index into kUnits; -1 means not yet divided. The early return above leaves only values of 1024
  // or more, so the loop raises it to at least 0.
  int unit = -1;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  // Rounded up in the shown precision, as ls -h does, so 1025 bytes is never
  // shown as "1.0K".
  if (value < 10) {
    // Rounding up can reach ten, which is shown without a decimal: 10189 bytes are 9.9502K,
    // rounded up to 10.0 and printed as "10K".
    double shown = std::ceil(value * 10) / 10;
    if (shown >= 10) return fmt::format("10{}", kUnits[unit]);
    return fmt::format("{:.1f}{}", shown, kUnits[unit]);
  }
  double shown = std::ceil(value);
  // Rounding up can also reach the next unit: 1048575 bytes are just under 1024K, round up to 1024
  // and print as "1.0M".
  if (shown >= 1024 && unit < 5) return fmt::format("1.0{}", kUnits[unit + 1]);
  return fmt::format("{:.0f}{}", shown, kUnits[unit]);
}

std::string FormatListing(const std::vector<ArchiveEntry>& entries,
                          const std::vector<std::string>& names,
                          const ListingOptions& options) {
  // The starting widths are the lengths of the header words, so a column is never narrower than
  // its title.
  size_t kind_width = 4, size_width = 4, compressed_width = 10;
  int files = 0, directories = 0, others = 0;
  int64_t bytes = 0, compressed = 0;
  for (const ArchiveEntry& e : entries) {
    kind_width = std::max(kind_width, KindText(e.Kind).size());
    size_width = std::max(size_width, FormatSize(e.Size, options.human).size());
    compressed_width =
        std::max(compressed_width, FormatSize(e.CompressedSize, options.human).size());
    // Only files add to the byte totals; the sizes of directories and other kinds show in their
    // rows alone.
    if (e.Kind == kEntryFile) {
      ++files;
      bytes += e.Size;
      compressed += e.CompressedSize;
    } else if (e.Kind == kEntryDirectory) {
      ++directories;
    } else {
      ++others;
    }
  }
  std::string out =
      fmt::format("{:<{}}  {:>{}}  {:>{}}  {}\n", "kind", kind_width, "size", size_width,
                  "compressed", compressed_width, "name");
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    out += fmt::format("{:<{}}  {:>{}}  {:>{}}  {}\n", KindText(e.Kind), kind_width,
                       FormatSize(e.Size, options.human), size_width,
                       FormatSize(e.CompressedSize, options.human), compressed_width,
                       DisplayName(names[i]));
  }
  out += fmt::format("{} file{}, {} director{}", files, files == 1 ? "" : "s",
                     directories, directories == 1 ? "y" : "ies");
  if (others > 0) out += fmt::format(", {} other", others);
  out += fmt::format(", {} bytes, {} compressed", FormatSize(bytes, options.human),
                     FormatSize(compressed, options.human));
  // Without file bytes there is no ratio, and the test avoids a division by zero. 24690 of 200000
  // bytes give 12.3%.
  if (bytes > 0) {
    out += fmt::format(" ({:.1f}%)", 100.0 * static_cast<double>(compressed) /
                                         static_cast<double>(bytes));
  }
  if (const int shared = CountOverlappingEntries(entries); shared > 0) {
    out +=
        fmt::format(", {} entr{} sharing stored data", shared, shared == 1 ? "y" : "ies");
  }
  return out + "\n";
}

std::string FormatListingJson(const std::vector<ArchiveEntry>& entries,
                              const std::vector<std::string>& names,
                              const std::string& archive) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    nlohmann::ordered_json object = {
        {"archive", archive},       {"name", WithHostSeparators(names[i])},
        {"kind", KindName(e.Kind)}, {"kind_value", e.Kind},
        {"offset", e.Offset},       {"compressed_size", e.CompressedSize},
        {"size", e.Size},           {"name_length", e.NameLength}};
    // The comma goes before each object but the first, so the result can be joined to another
    // archive's without trimming.
    if (!out.empty()) out += ",\n";
    // Names are converted text; should a byte still be no UTF-8, it is
    // replaced rather than failing the listing.
    out += "  " + object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

std::string JoinListingJson(const std::vector<std::string>& objects) {
  std::string out = "[\n";
  bool first = true;
  for (const std::string& o : objects) {
    // An archive without entries gives an empty string; skipping it avoids a stray comma, which
    // would make the array invalid.
    if (o.empty()) continue;
    if (!first) out += ",\n";
    out += o;
    first = false;
  }
  return out + (first ? "]\n" : "\n]\n");
}

}  // namespace quarlex
