#include "ui/unpack_button.h"

#include "unpack/unpack_command.h"

namespace quarlex {

bool UnpackButton::Click() {
  if (running_) return false;
  running_ = true;
  UnpackContext context;
  context.window = &window_;
  context.files = &files_;
  context.names = &names_;
  // The window shows only the status texts; the reasons are the
  // command-line tool's to print.
  (void)RunUnpackCommand(context);
  running_ = false;
  return true;
}

}  // namespace quarlex
