/*
 * Builds a listed tree on disk, one item at a time.
 */
#include "tests/hostile/sandbox.h"

namespace quarlex::hostile {

namespace fs = std::filesystem;

void Sandbox::Lay(const std::vector<Existing>& before) const {
  for (const Existing& item : before) {
    const fs::path path = client() / item.path;
    switch (item.type) {
      case Existing::kFile:
        testkit::WriteBytes(path, item.content);
        break;
      case Existing::kDirectory:
        fs::create_directories(path);
        break;
      case Existing::kSymlink:
        // The content is the link's text, stored unresolved: a relative one counts from the link's
        // own directory, which must already exist.
        fs::create_symlink(item.content, path);
        break;
    }
  }
}

}  // namespace quarlex::hostile
