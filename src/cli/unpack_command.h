// `quarlex-cli unpack PATH [PATTERN|ARCHIVE...]`: what typing PATH into the
// window's text box and pressing Unpack does, with patterns picking files.
#ifndef QUARLEX_CLI_UNPACK_COMMAND_H_
#define QUARLEX_CLI_UNPACK_COMMAND_H_

#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/console.h"
#include "platform/file_services.h"

namespace quarlex {

struct UnpackCommandOptions {
  Verbosity verbosity = Verbosity::kNormal;
  std::string code_page = std::string(kDefaultCodePage);
  // PATH, then more archives (existing files named *.grf) or patterns.
  std::vector<std::string> operands;
  std::vector<std::string> excludes;  // --exclude
  std::string directory;              // -C
  int jobs = DefaultJobs();           // -j
  bool skip_identical = false;
  bool no_log = false;  // write no FS.log block
};

// Runs the command to its exit status (before Console::Finish).
int RunUnpackCommand(const UnpackCommandOptions& options, Console& console,
                     FileServices& files);

}  // namespace quarlex

#endif  // QUARLEX_CLI_UNPACK_COMMAND_H_
