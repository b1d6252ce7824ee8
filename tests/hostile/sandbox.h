// The test kit's sandbox, which the hostile tests also fill with what sits
// in the client directory before a run.
#ifndef QUARLEX_TESTS_HOSTILE_SANDBOX_H_
#define QUARLEX_TESTS_HOSTILE_SANDBOX_H_

#include <vector>

#include "tests/hostile/hostile_archives.h"
#include "testkit/sandbox.h"
#include "testkit/test_tree.h"
#include "testkit/tree_snapshot.h"

namespace quarlex::hostile {

using testkit::Differences;
using testkit::kSentinel;
using testkit::Snapshot;

class Sandbox : public testkit::Sandbox {
 public:
  // Creates what `before` lists, in order, inside the client directory.
  void Lay(const std::vector<Existing>& before) const;
};

}  // namespace quarlex::hostile

#endif  // QUARLEX_TESTS_HOSTILE_SANDBOX_H_
