// Compares an unpacked client directory with the archives it came from.
//
// What a player asks after a broken patch: does the directory hold what its
// archives say? Reaches the disk only through FileServices and writes
// nothing.
#ifndef QUARLEX_UNPACK_VERIFY_TREE_H_
#define QUARLEX_UNPACK_VERIFY_TREE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/entry_names.h"

namespace quarlex {

struct TreeDifference {
  enum class Kind {
    kMissing,    // no regular file at the path (nothing, or something else)
    kDifferent,  // a regular file whose size or bytes differ
    kUnchecked,  // the archive's own entry cannot be used: a name unpack
                 // refuses, an entry unpacking into an empty directory
                 // fails on (TableFailures), or data that does not decode
  };
  Kind kind = Kind::kMissing;
  std::string archive;  // the archive whose entry the path holds last
  std::string name;     // the entry's name, system text
  std::string path;     // where unpack writes it
  std::string detail;   // why, for kDifferent and kUnchecked
};

struct TreeReport {
  std::vector<std::string> archives;  // found, in probe order
  int files_checked = 0;              // paths compared
  std::vector<TreeDifference> differences;
  bool stopped = false;  // keep_going said no; the report is partial

  bool ok() const { return differences.empty() && !stopped && !archives.empty(); }
};

struct VerifyTreeOptions {
  NameRules rules = kHostNameRules;
  // Where the files were unpacked (a text ending in a separator), when not
  // in the archives' own directory: unpack -C's directory.
  std::optional<std::string> target_directory;
  // Asked before each file; false stops the comparison.
  std::function<bool()> keep_going;
  // Called before each file is compared, with the archive, the entry's
  // name (both texts stay valid until VerifyTree returns), and the bytes
  // compared so far of all the archive's files.
  std::function<void(const std::string& archive, const std::string& name, int64_t done,
                     int64_t total)>
      on_file;
  // Threads that compare at once, and that check the tables' names. The
  // report and the order and arguments of the calls above are the same
  // with any number: files are compared ahead on the threads, each result
  // taken in order on the calling thread. Memory: one EntryStream and a
  // 64 KiB chunk a thread.
  int jobs = 1;
};

// The archives of client directory `directory` (ending in a separator), in
// the order the Unpack command runs them: data.grf, then edata, jdata and
// gdata 000 to 899.
Result<std::vector<std::string>> FindArchives(const std::string& directory,
                                              FileServices& files);

// Decodes file entry `entry` of `archive` in pieces, handing each piece of
// output to `sink` in order; memory stays bounded whatever the entry's
// size. Fails as DecompressEntry would, or with the first failure of the
// read or of `sink`. An entry without data gives no piece.
Status StreamEntry(ReadableFile& archive, const ArchiveEntry& entry,
                   const std::function<Status(std::span<const uint8_t>)>& sink);

// Finds the archives of `directory` (a text ending in a separator) as the
// Unpack command does: data.grf, then edata, jdata, gdata 000 to 899. For
// every path that a file entry with data would be written to, the entry
// that a run writes last there (a later archive's, or a later entry of the
// same archive) is compared with the regular file at that path: size, then
// bytes. Directory entries and empty files are not compared, as unpack
// writes no content for them. A table that cannot be read is the Result's
// error. `names` may be null (names kept as stored).
Result<TreeReport> VerifyTree(const std::string& directory, FileServices& files,
                              NameConverter* names,
                              const VerifyTreeOptions& options = {});

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_VERIFY_TREE_H_
