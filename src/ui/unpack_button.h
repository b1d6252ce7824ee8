// Command1's click, the same in every window: it runs the Unpack command
// inside the click. Every window operation is made on the window's own
// thread, at the same points as on one thread; the file pass's workers
// (by default as many as the command line uses) read, decode and write
// ahead of it.
#ifndef QUARLEX_UI_UNPACK_BUTTON_H_
#define QUARLEX_UI_UNPACK_BUTTON_H_

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/window_ops.h"

namespace quarlex {

class UnpackButton {
 public:
  // `jobs`: the file pass's threads; 0 takes the command line's default
  // (DefaultJobs of the usable CPUs).
  UnpackButton(WindowOps& window, FileServices& files, NameConverter& names,
               int jobs = 0);
  UnpackButton(const UnpackButton&) = delete;
  UnpackButton& operator=(const UnpackButton&) = delete;

  // Runs the command to its end. A click while it runs (one delivered from
  // inside the command's own event points; a disabled button takes none
  // otherwise) is ignored: false then, true once a run has ended.
  bool Click();

  // True while the command runs.
  bool running() const { return running_; }

  int jobs() const { return jobs_; }

 private:
  WindowOps& window_;
  FileServices& files_;
  NameConverter& names_;
  int jobs_;
  bool running_ = false;
};

}  // namespace quarlex

#endif  // QUARLEX_UI_UNPACK_BUTTON_H_
