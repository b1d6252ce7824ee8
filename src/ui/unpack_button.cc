#include "ui/unpack_button.h"

#include "platform/system_info.h"
#include "unpack/unpack_command.h"

namespace quarlex {

UnpackButton::UnpackButton(WindowOps& window, FileServices& files, NameConverter& names,
                           int jobs)
    : window_(window),
      files_(files),
      names_(names),
      jobs_(jobs > 0 ? jobs : DefaultJobs(UsableCpuCount())) {}

bool UnpackButton::Click() {
  if (running_) return false;
  running_ = true;
  UnpackContext context;
  context.window = &window_;
  context.files = &files_;
  context.names = &names_;
  context.options.jobs = jobs_;
  // The window shows only the status texts; the reasons are the
  // command-line tool's to print.
  (void)RunUnpackCommand(context);
  running_ = false;
  return true;
}

}  // namespace quarlex
