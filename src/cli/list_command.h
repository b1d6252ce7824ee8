// `quarlex-cli list ARCHIVE...`: archives' tables, as text or JSON.
#ifndef QUARLEX_CLI_LIST_COMMAND_H_
#define QUARLEX_CLI_LIST_COMMAND_H_

#include <string>
#include <vector>

#include "cli/console.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

struct ListCommandOptions {
  std::string code_page = std::string(kDefaultCodePage);
  // ARCHIVE or client directory, then more of those or patterns.
  std::vector<std::string> archives;
  bool json = false;   // --json
  bool human = false;  // -h
  bool names = false;  // --names: only the names, one a line
};

int RunListCommand(const ListCommandOptions& options, Console& console,
                   FileServices& files);

}  // namespace quarlex

#endif  // QUARLEX_CLI_LIST_COMMAND_H_
