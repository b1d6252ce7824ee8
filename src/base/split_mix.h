// SplitMix64: a tiny, fast generator whose output is fixed by its
// definition, so that generated data and fuzz replays are the same with
// every standard library and on every machine. Not for secrets.
#ifndef QUARLEX_BASE_SPLIT_MIX_H_
#define QUARLEX_BASE_SPLIT_MIX_H_

#include <cstdint>

namespace quarlex {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // 0 .. n-1 (n > 0); the slight modulo bias does not matter here.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // lo .. hi, both included (lo <= hi).
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo + 1)));
  }

 private:
  uint64_t state_;
};

}  // namespace quarlex

#endif  // QUARLEX_BASE_SPLIT_MIX_H_
