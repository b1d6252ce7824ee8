// A scratch directory laid out for runs that must not reach outside their
// target, checked by exact snapshots of the whole of it:
//
//   <root>/sentinel.txt          must never change
//   <root>/outside/sentinel.txt  must never change
//   <root>/client/               the target: the archive, FS.log, the output
//
// A name that escapes the client directory by one or two levels lands in the
// root or in outside/, where a snapshot of the root sees it.
#ifndef QUARLEX_TESTKIT_SANDBOX_H_
#define QUARLEX_TESTKIT_SANDBOX_H_

#include <filesystem>
#include <string>

#include "testkit/test_tree.h"

namespace quarlex::testkit {

inline constexpr char kSentinel[] = "sentinel: nothing may change me";

class Sandbox {
 public:
  // Lays the sandbox out in a fresh directory under `base`.
  Sandbox() : Sandbox(std::filesystem::temp_directory_path()) {}
  explicit Sandbox(const std::filesystem::path& base);

  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path client() const { return root() / "client"; }
  // The client directory as a Text1 text, ending in '/'.
  std::string client_text() const { return client().string() + "/"; }
  // The client directory's path relative to the root, as in snapshots.
  static std::string ClientPrefix() { return "client/"; }

 private:
  TempDir scratch_;
};

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_SANDBOX_H_
