// `quarlex-cli test ARCHIVE...`: decodes everything in memory and checks
// every name as unpack would; writes nothing.
#ifndef QUARLEX_CLI_TEST_COMMAND_H_
#define QUARLEX_CLI_TEST_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/console.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

struct TestCommandOptions {
  Verbosity verbosity = Verbosity::kNormal;
  std::string code_page = std::string(kDefaultCodePage);
  std::vector<std::string> archives;
  int64_t max_bytes = 0;     // --max-bytes; 0: the default bound
  int jobs = DefaultJobs();  // -j
};

int RunTestCommand(const TestCommandOptions& options, Console& console,
                   FileServices& files);

}  // namespace quarlex

#endif  // QUARLEX_CLI_TEST_COMMAND_H_
