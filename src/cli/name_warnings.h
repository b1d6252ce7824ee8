// Watching the name conversion for what the user should be told: names that
// convert only with a default or best-fit character, and distinct stored
// names that reach one file through the conversion.
//
// Such names are kept as converted, since the game client looks its files up
// through the same conversion and sees the same files; the warning says which
// entries are affected and that --codepage may name the archive's real code
// page. Names that differ only in letter case are not merged here: on a
// case-insensitive file system the later entry wins, as it always does.
#ifndef QUARLEX_CLI_NAME_WARNINGS_H_
#define QUARLEX_CLI_NAME_WARNINGS_H_

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_directory.h"
#include "platform/name_converter.h"

namespace quarlex {

// What the conversions of one archive's names found.
struct NameReport {
  struct Inexact {
    std::string stored;     // the name's bytes in the archive
    std::string converted;  // what it became
  };
  struct Merge {
    std::string converted;            // the one name they all become
    std::vector<std::string> stored;  // two or more, in the order first seen
  };
  // A name whose stored '/' became, once replaced by '\\', the second byte
  // of a double-byte character, so that it no longer separates there.
  struct Joined {
    std::string stored;     // the name's bytes in the archive, '/' kept
    std::string converted;  // what it became
  };
  std::vector<Inexact> inexact;     // in the order first seen
  std::vector<Merge> merged;        // in the order the merged name was first seen
  std::vector<Joined> joined = {};  // in table order
  // Merges of a joined name with other stored names, kept apart because
  // their stored names differ only in '/' and '\\'.
  std::vector<Merge> joined_merged = {};

  bool empty() const {
    return inexact.empty() && merged.empty() && joined.empty() && joined_merged.empty();
  }
};

// A NameConverter that passes every call on to `inner` and records what the
// conversions did. Safe to call from several threads at once.
class NameWarnings : public NameConverter {
 public:
  explicit NameWarnings(NameConverter& inner) : inner_(inner) {}

  std::string ToSystem(std::string_view archive_text) override {
    return Convert(archive_text).text;
  }
  ConvertedName Convert(std::string_view archive_text) override;
  std::string ToLogText(std::string_view archive_text) override {
    return inner_.ToLogText(archive_text);
  }
  std::string SystemToLogText(std::string_view system_text) override {
    return inner_.SystemToLogText(system_text);
  }
  Result<std::string> ToArchive(std::string_view system_text) override {
    return inner_.ToArchive(system_text);
  }

  // ToSystem of every entry's Name, in table order, recorded as calls in
  // that order would record them. The ASCII names, which every converter
  // passes through unchanged, are copied and hashed on up to `threads`
  // threads; the others are converted here, one by one.
  std::vector<std::string> ConvertAll(std::span<const ArchiveEntry> entries,
                                      int threads = 1);

  // Looks at one archive's table (`system_names` parallel to `entries`,
  // each ToSystem of its Name) for stored names whose '/' the conversion
  // joined to the byte before it (ArchiveEntry::NameAsStored): each is
  // reported as joined, and where such a name and another distinct stored
  // name become one system name, as a merge, the stored names in table
  // order. The names stay as converted: the game looks them up the same way.
  void NoteTable(std::span<const ArchiveEntry> entries,
                 std::span<const std::string> system_names);

  // What the conversions since the last call found; the next report starts
  // afresh, so that names of different archives are never compared.
  NameReport TakeReport();

 private:
  // A name that became itself, exactly.
  struct Itself {
    uint64_t hash;  // of its text
    size_t order;   // of first sight among all names
  };
  struct Member {
    size_t order;
    std::string stored;
  };
  // One text that names which did not become themselves became, with
  // those names.
  struct Group {
    std::string converted;
    std::vector<Member> members;
  };

  NameConverter& inner_;
  std::mutex mutex_;
  size_t next_order_ = 0;
  std::vector<NameReport::Inexact> inexact_;  // in the order first seen
  std::vector<NameReport::Joined> joined_;    // from NoteTable
  std::vector<NameReport::Merge> joined_merges_;
  std::vector<Itself> itself_;
  std::vector<Group> groups_;  // in the order first seen
  std::unordered_map<std::string, size_t> group_of_converted_;
};

// The warning lines for archive `archive` (no program name, no line ends):
// one per inexact name, one per merge, then a count that points at
// --codepage. Empty when the report is. The lines hold the names as they
// are (stored names in the archive's bytes): they are shown once, at the
// terminal, as DisplayName shows text.
std::vector<std::string> FormatNameWarnings(std::string_view archive,
                                            std::string_view code_page,
                                            const NameReport& report);

}  // namespace quarlex

#endif  // QUARLEX_CLI_NAME_WARNINGS_H_
