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
#include "testkit/tree_snapshot.h"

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

// The test kit's snapshots, under the names the hostile tests use.
using testkit::Differences;
using testkit::Snapshot;

}  // namespace quarlex::hostile

#endif  // QUARLEX_TESTS_HOSTILE_SANDBOX_H_
