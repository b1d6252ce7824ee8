// Files that a run is writing right now, for a program that must remove
// them from a signal handler: the temporaries of staged writes and the new
// files being written under their final names.
//
// The file services add a path when they begin such a file and remove it
// once the file is in place or gone. RemoveAll is async-signal-safe: it
// takes no lock and allocates nothing, so a handler that ends the program
// at once can call it first. Other threads may still be writing then: a
// file added after RemoveAll began is removed by the thread adding it,
// which then never returns (the program is ending). Paths longer than
// kMaxPath bytes and files beyond kSlots at once are not kept: RemoveAll
// cannot remove those. A file is created and added under HoldSignals, and
// RemoveAll waits (two seconds at most) for threads inside one.
#ifndef QUARLEX_PLATFORM_IN_FLIGHT_FILES_H_
#define QUARLEX_PLATFORM_IN_FLIGHT_FILES_H_

#include <cstddef>
#include <string_view>

namespace quarlex {

class InFlightFiles {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMaxPath = 4095;

  // Keeps `path` (in the system's spelling); the handle for Remove, or -1
  // when it could not be kept.
  static int Add(std::string_view path);
  // Forgets the path kept under `handle`; -1 does nothing.
  static void Remove(int handle);
  // Forgets `path`, kept by an Add whose handle is gone.
  static void Remove(std::string_view path);
  // Unlinks every path kept and forgets it. Async-signal-safe.
  static void RemoveAll();
  // The paths kept now, for tests.
  static size_t Count();

  // Holds this thread's signals for its life: a handler that ends the
  // program then runs on another thread, never between a file's creation
  // and its Add on this one. Synchronous signals (faults) are not held.
  class HoldSignals {
   public:
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals&) = delete;
    HoldSignals& operator=(const HoldSignals&) = delete;

   private:
    alignas(8) unsigned char previous_[256];  // the thread's mask before
    bool nested_ = false;
  };
};

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_IN_FLIGHT_FILES_H_
