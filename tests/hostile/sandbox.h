// A scratch directory laid out for hostile runs, and exact snapshots of it.
//
//   <root>/sentinel.txt          must never change
//   <root>/outside/sentinel.txt  must never change
//   <root>/client/               the target: the archive, FS.log, the output
//
// A name that escapes the client directory by one or two levels lands in the
// root or in outside/, where the snapshot sees it.
#ifndef QUARLEX_TESTS_HOSTILE_SANDBOX_H_
#define QUARLEX_TESTS_HOSTILE_SANDBOX_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/hostile/hostile_archives.h"
#include "testkit/test_tree.h"

namespace quarlex::hostile {

inline constexpr char kSentinel[] = "sentinel: nothing may change me";

class Sandbox {
 public:
  Sandbox();

  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path client() const { return root() / "client"; }
  // The client directory as a Text1 text, ending in '/'.
  std::string client_text() const { return client().string() + "/"; }
  // The client directory's path relative to the root, as in snapshots.
  static std::string ClientPrefix() { return "client/"; }

  // Creates what `before` lists, in order, inside the client directory.
  void Lay(const std::vector<Existing>& before) const;

 private:
  testkit::TempDir scratch_;
};

// Every entry under `root` by its relative path ('/' between components):
// "file:" + its bytes, "dir", or "link:" + where it points. Links are never
// followed.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// The differences between two snapshots as readable lines, at most `limit`;
// long contents are cut. Empty when they are equal.
std::vector<std::string> Differences(
    const std::map<std::string, std::string>& expected,
    const std::map<std::string, std::string>& actual, size_t limit = 12);

}  // namespace quarlex::hostile

#endif  // QUARLEX_TESTS_HOSTILE_SANDBOX_H_
