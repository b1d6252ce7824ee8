// Turns a directory tree into the plan of an archive, for
// `quarlex-cli pack`: which files and directories become entries, under
// which names, and which are left out and why. Nothing is read but the
// directories themselves; the sizes come from the walk, so that every limit
// of the format can be checked before a byte of content is read.
#ifndef QUARLEX_CLI_PACK_TREE_H_
#define QUARLEX_CLI_PACK_TREE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "unpack/entry_names.h"

namespace quarlex {

// One file or directory that becomes an entry.
struct PackItem {
  std::string name;   // archive code page, '\' between components
  std::string shown;  // relative to the root, UTF-8, '/' between
  std::string path;   // on disk
  bool directory = false;
  int64_t size = 0;  // of a file, as the walk found it
};

// One file or directory that does not become an entry.
struct PackOmission {
  std::string shown;   // relative to the root, UTF-8, '/' between
  std::string reason;  // "symbolic link, not followed"
};

struct PackPlan {
  // Every directory before what it holds, siblings in byte order of their
  // UTF-8 names.
  std::vector<PackItem> items;
  // Left out, and the archive is still written: links, special files, the
  // extraction log at the top, the archive being written.
  std::vector<PackOmission> skipped;
  // Cannot be packed as they are, so no archive is written: names without a
  // form in the code page, names that unpacking would split or refuse,
  // directories that cannot be listed, files or names over the format's
  // limits.
  std::vector<PackOmission> refused;
  // Matched an exclusion pattern (a directory counts once, with nothing
  // under it).
  std::vector<std::string> excluded;
  int64_t file_bytes = 0;  // sum of the files' sizes
};

struct PackTreeOptions {
  std::string code_page;
  // Shell patterns, taken as tar's --exclude takes them (see
  // MatchesExclusion in cli/patterns.h); what any of them matches is left
  // out, a directory with all it holds.
  std::vector<std::string> excludes;
  // Letters match either case in the patterns, as the host's file names do.
  bool fold_case = kHostNameRules == NameRules::kWindows;
  // The archive being written, when it already exists; left out should it
  // lie inside the tree.
  std::string archive;
  // Asked before each file or directory is looked at; false ends the walk
  // (a stop request), which then fails with the reason "interrupted".
  std::function<bool()> keep_going;
};

// Walks `root`. Fails only when the code page is unknown, `root` cannot be
// listed or `keep_going` said no; everything below it that cannot be packed
// is reported in the plan.
Result<PackPlan> PlanTree(const std::string& root, const PackTreeOptions& options);

// Refusals that follow from the plan's names and sizes alone: more entries
// than an archive holds, a file too large for an entry, and an archive that
// could not stay below 2 GiB even if every file compressed as far as the
// scheme allows. Empty when the plan may fit.
std::vector<PackOmission> CheckPlanLimits(const PackPlan& plan);

// The fewest bytes the compressor's scheme can encode `size` bytes in: a
// flag byte and eight 2-byte references decode to at most 136 bytes.
int64_t SmallestEncoding(int64_t size);

}  // namespace quarlex

#endif  // QUARLEX_CLI_PACK_TREE_H_
