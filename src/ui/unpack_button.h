// Command1's click, the same in every window: it runs the Unpack command
// on the window's own thread, inside the click.
#ifndef QUARLEX_UI_UNPACK_BUTTON_H_
#define QUARLEX_UI_UNPACK_BUTTON_H_

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/window_ops.h"

namespace quarlex {

class UnpackButton {
 public:
  UnpackButton(WindowOps& window, FileServices& files, NameConverter& names)
      : window_(window), files_(files), names_(names) {}
  UnpackButton(const UnpackButton&) = delete;
  UnpackButton& operator=(const UnpackButton&) = delete;

  // Runs the command to its end. A click while it runs (one delivered from
  // inside the command's own event points; a disabled button takes none
  // otherwise) is ignored: false then, true once a run has ended.
  bool Click();

  // True while the command runs.
  bool running() const { return running_; }

 private:
  WindowOps& window_;
  FileServices& files_;
  NameConverter& names_;
  bool running_ = false;
};

}  // namespace quarlex

#endif  // QUARLEX_UI_UNPACK_BUTTON_H_
