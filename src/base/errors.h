// Failures that several parts of the program report in the same words,
// defined once so that what one part reports, another can recognise.
#ifndef QUARLEX_BASE_ERRORS_H_
#define QUARLEX_BASE_ERRORS_H_

#include "base/result.h"

namespace quarlex {

// What an operation that caught std::bad_alloc returns.
inline Error OutOfMemoryError() { return Error{"allocate memory", "", "out of memory"}; }

// An unpack that ended because the user asked it to stop.
inline Error StoppedError() {
  return Error{"unpack", "", "stopped at the user's request"};
}

}  // namespace quarlex

#endif  // QUARLEX_BASE_ERRORS_H_
