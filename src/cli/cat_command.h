// `quarlex-cli cat ARCHIVE NAME...`: entries' decoded bytes to standard
// output.
#ifndef QUARLEX_CLI_CAT_COMMAND_H_
#define QUARLEX_CLI_CAT_COMMAND_H_

#include <string>
#include <vector>

#include "cli/console.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

struct CatCommandOptions {
  std::string code_page = std::string(kDefaultCodePage);
  std::string archive;
  std::vector<std::string> members;  // names or patterns
};

int RunCatCommand(const CatCommandOptions& options, Console& console,
                  FileServices& files);

}  // namespace quarlex

#endif  // QUARLEX_CLI_CAT_COMMAND_H_
