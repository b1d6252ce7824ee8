// Exact snapshots of a directory tree, and their differences as readable
// lines, for tests that must prove what a run changed and what it left.
#ifndef QUARLEX_TESTKIT_TREE_SNAPSHOT_H_
#define QUARLEX_TESTKIT_TREE_SNAPSHOT_H_

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quarlex::testkit {

// Every entry under `root` by its relative path ('/' between components):
// "file:" + its bytes, "dir", "link:" + where it points, or "other". Links
// are never followed.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// `tree` with every `from` in its contents replaced by `to`: a tree whose
// files record their own directory's path (FS.log does) then compares with
// one made elsewhere.
std::map<std::string, std::string> WithPathReplaced(
    std::map<std::string, std::string> tree, const std::string& from,
    const std::string& to);

// The differences between two snapshots as readable lines, at most `limit`;
// long contents are cut. Empty when they are equal.
std::vector<std::string> Differences(const std::map<std::string, std::string>& expected,
                                     const std::map<std::string, std::string>& actual,
                                     size_t limit = 12);

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_TREE_SNAPSHOT_H_
