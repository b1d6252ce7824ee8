// Changing an archive in place of rebuilding it: files added or replaced,
// entries taken out, everything else carried over as its stored bytes.
//
// Three steps, so that a front end can show every problem and what the
// update needs before anything is written:
//   1. OpenArchiveForUpdate reads the table and checks the archive.
//   2. PlanUpdate (pure) lays out the new table from the old one, the
//      removals and the additions, lists every problem with the format's
//      limits and bounds the new archive's size.
//   3. WriteUpdate writes the new archive beside the old one, compressing
//      only new and changed files (on threads), copying every other entry's
//      stored bytes, reads its table back, makes it durable and only then
//      renames it over the old archive. Any failure, a stop included, leaves
//      the old archive as it was and removes what was written.
//
// Everything goes through the file services; nothing here knows the OS.
#ifndef QUARLEX_ARCHIVE_ARCHIVE_UPDATE_H_
#define QUARLEX_ARCHIVE_ARCHIVE_UPDATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "io/readable_file.h"
#include "platform/file_services.h"

namespace quarlex {

// The archive as it stands before the update.
struct ArchiveForUpdate {
  std::string path;
  std::unique_ptr<ReadableFile> file;
  std::vector<ArchiveEntry> entries;
};

// Opens the archive at `path` and reads its table. Fails, naming the
// archive and the reason, when nothing or something else than a regular
// file is at `path` (a link is not followed: renaming a new archive over it
// would replace the link, not the archive it names) or when the table
// cannot be read.
Result<ArchiveForUpdate> OpenArchiveForUpdate(FileServices& files,
                                              const std::string& path);

// One file or directory to store.
struct UpdateAddition {
  std::string name;   // archive code page, '\' between components
  std::string shown;  // as the user knows it, for messages
  std::string path;   // where its content is read, for a file
  bool directory = false;
  int64_t size = 0;  // of a file, as found when it was looked at
};

// Where an entry of the new table comes from.
struct PlannedEntry {
  enum class Source {
    kCopy,      // old entry `old_index`, its stored bytes as they are
    kAddition,  // addition `addition_index`; replaces `old_index` when >= 0
  };
  Source source = Source::kCopy;
  int old_index = -1;
  int addition_index = -1;
};

// Something that stops the update before anything is written.
struct UpdateProblem {
  std::string shown;  // the file, entry or "." for the archive as a whole
  std::string reason;
  int old_index = -1;  // the old entry it concerns, whose name `shown` is
};

struct UpdatePlan {
  // The new table, in order: old entries kept in their order (a replaced
  // one in its place), then the new entries in the order given.
  std::vector<PlannedEntry> entries;
  std::vector<UpdateProblem> problems;  // empty when the update may go on
  int added = 0;                        // new entries, directories included
  int replaced = 0;                     // old entries whose content a file replaces
  int removed = 0;                      // old entries taken out (removed or superseded)
  int64_t copied_bytes = 0;  // stored bytes carried over, each shared region once
  int64_t file_bytes = 0;    // bytes of the files to compress
  // The new archive's size: at least (every file compressed as far as the
  // scheme allows) and at most (none compressed at all).
  int64_t smallest_size = 0;
  int64_t largest_size = 0;
};

// Lays out the new table. `removed[i]` takes old entry i out. An addition
// whose name is that of an old entry (letter case and separators aside,
// as the game's client reads names) replaces its content in its place,
// the entry keeping its name as the archive spells it; further old
// entries of that name are dropped, as they would shadow it on unpacking.
// A directory that the archive already holds (as an entry or as the
// directory of one) is not added again. Additions come in the order they
// are to be stored, each directory before what it holds. Problems: a file
// where the archive holds a directory or the other way round, two
// additions that become one name, names over 255 bytes, files over what an
// entry holds, an archive left without entries, over 32,767 entries, or one
// that cannot stay below 2 GiB; copied entries whose data lies outside the
// archive (a damaged archive) are refused too.
UpdatePlan PlanUpdate(const std::vector<ArchiveEntry>& old_entries,
                      int64_t archive_length, const std::vector<bool>& removed,
                      const std::vector<UpdateAddition>& additions);

// What WriteUpdate did.
struct UpdateOutcome {
  int added = 0;
  int replaced = 0;
  int unchanged = 0;  // replacements left out because the content was equal
  int removed = 0;
  int entry_count = 0;
  int64_t archive_size = 0;  // bytes of the new archive
  bool written = false;      // false when nothing changed and nothing was written
};

struct UpdateOptions {
  // Replace an entry only when the file's content differs from what the
  // entry decodes to (an entry that does not decode differs).
  bool only_changed = false;
  // Threads that read, compare and compress the files ahead of the writer;
  // 0 does it on the calling thread as each file is written, so that the
  // calls to the file services come in one fixed order.
  int threads = 1;
  // Content held at once by those threads (each file reckoned as its size
  // plus its largest encoding); a larger file is taken on its own.
  int64_t bytes_in_flight = int64_t{256} << 20;
  // The directory that holds the archive, asked for its free space before
  // anything is written: less than the smallest size the new archive can
  // have fails at once. Empty: not asked.
  std::string directory;
  // Asked between entries and between pieces of data; false stops the
  // update ("interrupted"), the old archive left as it was.
  std::function<bool()> keep_going;
  // Told after each entry of the new table is written: the entry, whether
  // it was compressed (a new or changed file) and the bytes of files done.
  std::function<void(const PlannedEntry& entry, bool compressed, int64_t file_bytes_done)>
      on_entry;
};

// Writes the planned archive beside the old one and renames it over it.
// The plan must have no problems. The new archive is read back (its table
// must be the one written) and synced to disk before the rename; the old
// archive's file is closed before it, so `archive.file` is null afterwards.
// When the plan changes nothing (every directory it names is there
// already), or `only_changed` finds every replacement equal and nothing is
// added or removed, no archive is written and the old one stays as it is.
Result<UpdateOutcome> WriteUpdate(FileServices& files, ArchiveForUpdate& archive,
                                  const UpdatePlan& plan,
                                  const std::vector<UpdateAddition>& additions,
                                  const UpdateOptions& options);

// The key under which names are taken as one entry's: ASCII letters folded
// to lower case, '/' as '\'.
std::string UpdateNameKey(std::string_view name);

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_ARCHIVE_UPDATE_H_
