// The fuzz targets' oracle check: a broken invariant is a finding. It says
// which invariant broke and aborts, so that libFuzzer keeps the input.
#ifndef QUARLEX_FUZZ_FUZZ_CHECK_H_
#define QUARLEX_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define QUARLEX_FUZZ_CHECK(condition, what)                                          \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__, \
                   what, #condition);                                                \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

#endif  // QUARLEX_FUZZ_FUZZ_CHECK_H_
