/*
 * Reduces a directory tree to a sorted map from path to a tagged description, so that comparing
 * two trees becomes comparing two maps. Tests take a Snapshot, adjust it with WithPathReplaced
 * where contents name their own directory, and hand two of them to Differences.
 */
#include "testkit/tree_snapshot.h"

#include <set>

#include "testkit/test_tree.h"

namespace quarlex::testkit {

namespace fs = std::filesystem;

std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // Asks about the entry itself; status() would describe a link's target and record the link as
    // a plain file or directory.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[relative] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[relative] = "dir";
    } else if (fs::is_regular_file(status)) {
      tree[relative] = "file:" + ReadBytes(it->path());
    } else {
      tree[relative] = "other";
    }
  }
  return tree;
}

std::map<std::string, std::string> WithPathReplaced(
    std::map<std::string, std::string> tree, const std::string& from,
    const std::string& to) {
  for (auto& [path, content] : tree) {
    // The search resumes after the inserted text. Replacing "x" by "<x>" in "xx" gives "<x>x" and
    // goes on at 3; going on at 1 would find the inserted x again without end. An empty `from` is
    // not allowed, since it matches everywhere.
    for (size_t at = content.find(from); at != std::string::npos;
         at = content.find(from, at + to.size())) {
      content.replace(at, from.size(), to);
    }
  }
  return tree;
}

namespace {

std::string Shown(const std::map<std::string, std::string>& tree,
                  const std::string& path) {
  auto it = tree.find(path);
  if (it == tree.end()) return "(absent)";
  std::string s = it->second;
  // The right side is evaluated before the assignment, so the size is that of the uncut text, tag
  // included.
  if (s.size() > 60) s = s.substr(0, 60) + "... (" + std::to_string(s.size()) + " bytes)";
  return s;
}

}  // namespace

std::vector<std::string> Differences(const std::map<std::string, std::string>& expected,
                                     const std::map<std::string, std::string>& actual,
                                     size_t limit) {
  // The union of both key sets, so a path missing on either side is visited, once.
  std::set<std::string> paths;
  for (const auto& [path, _] : expected) paths.insert(path);
  for (const auto& [path, _] : actual) paths.insert(path);
  std::vector<std::string> lines;
  size_t count = 0;
  for (const std::string& path : paths) {
    auto e = expected.find(path);
    auto a = actual.find(path);
    const bool same = e != expected.end() && a != actual.end() && e->second == a->second;
    if (same) continue;
    // Counting goes on past the limit because the closing line needs the total.
    if (++count <= limit) {
      lines.push_back(path + ": expected " + Shown(expected, path) + ", found " +
                      Shown(actual, path));
    }
  }
  if (count > limit) {
    lines.push_back("... and " + std::to_string(count - limit) + " more");
  }
  return lines;
}

}  // namespace quarlex::testkit
