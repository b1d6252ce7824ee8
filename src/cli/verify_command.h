// `quarlex-cli verify DIR`: an unpacked client directory against its
// archives.
#ifndef QUARLEX_CLI_VERIFY_COMMAND_H_
#define QUARLEX_CLI_VERIFY_COMMAND_H_

#include <string>

#include "cli/command_support.h"
#include "cli/console.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

struct VerifyCommandOptions {
  Verbosity verbosity = Verbosity::kNormal;
  std::string code_page = std::string(kDefaultCodePage);
  std::string directory;  // DIR, the client directory
  std::string target;     // -C, where unpack -C wrote the files
  bool json = false;
  int jobs = DefaultJobs();  // -j
};

int RunVerifyCommand(const VerifyCommandOptions& options, Console& console,
                     FileServices& files);

}  // namespace quarlex

#endif  // QUARLEX_CLI_VERIFY_COMMAND_H_
