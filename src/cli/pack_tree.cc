/*
 * Plans what a pack will contain by walking the directory tree, without opening any file. PlanTree
 * makes the name converter, lists the root and lets a Walker descend depth first, sorting what it
 * meets into items, excluded, skipped and refused. Two forms of each path travel down together:
 * the stored one in the code page, joined with '\', and the shown one, joined with '/'.
 * CheckPlanLimits then tests a finished plan against the limits of the format.
 */
#include "cli/pack_tree.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "base/ascii.h"
#include "cli/patterns.h"
#include "platform/name_converter.h"
#include "platform/paths.h"
#include "unpack/entry_names.h"

namespace quarlex {
namespace {

// Regular files and directories do not get here, so the default covers only kinds that have no
// wording of their own.
std::string KindOf(PathKind kind) {
  switch (kind) {
    case PathKind::kSymlink:
      return "symbolic link, not followed";
    case PathKind::kPipe:
      return "named pipe (FIFO)";
    case PathKind::kSocket:
      return "socket";
    case PathKind::kBlockDevice:
      return "block device";
    case PathKind::kCharacterDevice:
      return "character device";
    default:
      return "neither a regular file nor a directory";
  }
}

// State of one walk, shared by all levels of the recursion. It holds references to the converter
// and the options, so both must outlive it.
struct Walker {
  NameConverter& names;
  const PackTreeOptions& options;
  MemberSelector exclusions;  // excludes only
  PackPlan plan;
  bool stopped = false;  // keep_going said no

  bool Excluded(const std::string& shown) const { return exclusions.Excludes(shown); }

  // An empty archive path turns the check off.
  bool IsArchive(const std::string& path) const {
    return !options.archive.empty() && IsSameFile(path, options.archive);
  }

  // The leaf's form in the code page; the error's reason says why it has
  // none.
  Result<std::string> StoredLeaf(const std::string& leaf) const {
    auto refused = [&](std::string reason) {
      return Error{"pack", leaf, std::move(reason)};
    };
    if (leaf.find('\\') != std::string::npos) {
      return refused(
          "the name holds '\\', which separates names in an archive "
          "(unpacking would split it); rename it");
    }
    auto stored = names.ToArchive(leaf);
    if (!stored.ok()) {
      return refused("the name has no form in code page " + options.code_page +
                     " (choose another with --codepage)");
    }
    // Checked again after the conversion, because a double-byte code page can use these values as
    // the second byte of a character. Shift-JIS does so with 0x5C, the byte for '\'.
    if (stored->find_first_of("\\/") != std::string::npos) {
      return refused("in code page " + options.code_page +
                     " the name holds a '\\' or '/' byte, which unpacking "
                     "would take as a separator (choose another with "
                     "--codepage)");
    }
    return stored;
  }

  // Used for directories below the root. The directory is already in plan.items by now, so a
  // failed listing adds a refusal beside that item.
  void Walk(const std::string& dir, const std::string& prefix,
            const std::string& shown_prefix) {
    auto listing = ListDirectory(dir);
    if (!listing.ok()) {
      plan.refused.push_back({shown_prefix.empty() ? "." : shown_prefix,
                              "cannot list the directory: " + listing.error().reason});
      return;
    }
    WalkChildren(std::move(*listing), prefix, shown_prefix);
  }

  void WalkChildren(std::vector<DirectoryChild> children, const std::string& prefix,
                    const std::string& shown_prefix) {
    // Listing order varies between file systems; sorting by name makes the same tree give the same
    // table.
    std::sort(
        children.begin(), children.end(),
        [](const DirectoryChild& a, const DirectoryChild& b) { return a.name < b.name; });
    for (const DirectoryChild& child : children) {
      // Testing stopped first lets every outer level return at once after a stop deeper down,
      // without asking keep_going again.
      if (stopped || (options.keep_going && !options.keep_going())) {
        stopped = true;
        return;
      }
      const std::string& leaf = child.name;
      const std::string shown = shown_prefix + leaf;
      // Comes before all other checks, so an excluded directory is never entered and an excluded
      // name cannot cause a refusal.
      if (Excluded(shown)) {
        plan.excluded.push_back(shown);
        continue;
      }
      // Links are not followed, so a link to a parent directory cannot send the walk round in a
      // loop.
      auto status = StatusOf(child.path, /*follow_links=*/false);
      if (!status.ok()) {
        plan.refused.push_back({shown, "cannot inspect: " + status.error().reason});
        continue;
      }
      const bool is_dir = status->kind == PathKind::kDirectory;
      if (!is_dir && status->kind != PathKind::kRegular) {
        plan.skipped.push_back({shown, KindOf(status->kind)});
        continue;
      }
      // The prefix is empty only at the top, so data/FS.log is packed. A directory of this name is
      // skipped too.
      if (prefix.empty() && EqualsIgnoringAsciiCase(leaf, "FS.log")) {
        plan.skipped.push_back({shown,
                                "the extraction log, which unpacking writes at the top "
                                "of the target"});
        continue;
      }
      if (!is_dir && IsArchive(child.path)) {
        plan.skipped.push_back({shown, "the archive being written"});
        continue;
      }
      auto stored = StoredLeaf(leaf);
      if (!stored.ok()) {
        plan.refused.push_back({shown, stored.error().reason});
        continue;
      }
      PackItem item;
      item.name = prefix + *stored;
      item.shown = shown;
      item.path = child.path;
      item.directory = is_dir;
      // The limit applies to the whole stored path in bytes, not to the leaf. A directory refused
      // here is not entered.
      if (item.name.size() > kMaxEntryNameLength) {
        plan.refused.push_back({shown, "the name is " + std::to_string(item.name.size()) +
                                           " bytes in code page " + options.code_page +
                                           ", longer than the " +
                                           std::to_string(kMaxEntryNameLength) +
                                           " an entry can hold"});
        continue;
      }
      if (Status safe = CheckEntryName(item.name); !safe.ok()) {
        plan.refused.push_back(
            {shown, "unpacking would refuse the name: " + safe.error().reason});
        continue;
      }
      if (is_dir) {
        // A directory goes in before its contents. The item is moved away here, so the next line
        // builds the prefix anew: "data\" and "sub" give "data\sub\" stored and "data/sub/" shown.
        plan.items.push_back(std::move(item));
        Walk(child.path, prefix + *stored + "\\", shown + "/");
      } else {
        item.size = status->size;
        plan.file_bytes += item.size;
        plan.items.push_back(std::move(item));
      }
    }
  }
};

}  // namespace

// An eighth of the size, rounded up: 9 bytes need at least 2, 300000 need 37500, and 0 need none.
int64_t SmallestEncoding(int64_t size) { return (size + 7) / 8; }

// The root is listed here and not through Walk, so a failure is returned as an error instead of a
// refusal within a plan.
Result<PackPlan> PlanTree(const std::string& root, const PackTreeOptions& options) {
  auto names = NewNameConverter(options.code_page);
  if (!names.ok()) return names.error();
  auto listing = ListDirectory(root);
  if (!listing.ok()) return listing.error();
  Walker walker{
      **names, options, MemberSelector({}, options.excludes, options.fold_case), {}};
  walker.WalkChildren(std::move(*listing), "", "");
  // A stopped walk has seen only part of the tree, so its plan is dropped.
  if (walker.stopped) return Error{"pack", root, "interrupted"};
  return std::move(walker.plan);
}

// Collects every breach instead of stopping at the first. "." stands for the tree as a whole.
std::vector<PackOmission> CheckPlanLimits(const PackPlan& plan) {
  std::vector<PackOmission> refused;
  if (plan.items.size() > static_cast<size_t>(kMaxEntryCount)) {
    refused.push_back({".", std::to_string(plan.items.size()) +
                                " entries, more than the " +
                                std::to_string(kMaxEntryCount) +
                                " an archive can hold (leave some out with --exclude)"});
  }
  // One leading byte, the footer, every record and the least data possible.
  int64_t smallest = 1 + kFooterSize;
  for (const PackItem& item : plan.items) {
    smallest += kRecordFixedSize + static_cast<int64_t>(item.name.size());
    if (item.directory) continue;
    if (item.size > INT32_MAX) {
      refused.push_back({item.shown, std::to_string(item.size) +
                                         " bytes, more than an entry can "
                                         "hold (" +
                                         std::to_string(INT32_MAX) + ")"});
    }
    // Files already refused for their size are still added, so the total describes the whole tree.
    smallest += SmallestEncoding(item.size);
  }
  // Reaching the limit exactly is refused too. Because this is a lower bound, a plan that passes
  // may still turn out too large once compressed.
  if (smallest >= kMaxArchiveSize) {
    refused.push_back(
        {".", "the archive would be at least " + std::to_string(smallest) +
                  " bytes even if every file compressed as far as the scheme "
                  "allows, and must stay below 2 GiB (" +
                  std::to_string(kMaxArchiveSize) + " bytes)"});
  }
  return refused;
}

}  // namespace quarlex
