/*
 * Builds the fixture on disk; each directory is created before the file inside it, since
 * WriteBytes creates no directories.
 */
#include "testkit/sandbox.h"

namespace quarlex::testkit {

Sandbox::Sandbox(const std::filesystem::path& base) : scratch_(base) {
  std::filesystem::create_directory(root() / "outside");
  WriteBytes(root() / "outside" / "sentinel.txt", kSentinel);
  WriteBytes(root() / "sentinel.txt", kSentinel);
  std::filesystem::create_directory(client());
}

}  // namespace quarlex::testkit
