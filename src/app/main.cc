// quarlex: shows the window frmMain and runs it until it is closed.
#include <csignal>
#include <cstdio>
#include <memory>

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "platform/system_info.h"
#include "ui/frm_main.h"

int main(int argc, char** argv) {
  quarlex::GrowHeapsInLargerSteps();
#ifdef SIGXFSZ
  // A file size limit (ulimit -f) fails the write that passes it (EFBIG,
  // "File too large") and the run ends on that failure, as on any other;
  // the signal's default would kill the program mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  std::unique_ptr<quarlex::FileServices> files = quarlex::NewDefaultFileServices();
  auto names = quarlex::NewNameConverter(quarlex::kDefaultCodePage);
  if (!names.ok()) {
    std::fprintf(stderr, "quarlex: %s\n", names.error().ToString().c_str());
    return 1;
  }
  return quarlex::RunMainWindow(*files, **names, argc, argv);
}
