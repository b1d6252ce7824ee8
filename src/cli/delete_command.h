// `quarlex-cli delete ARCHIVE PATTERN...`: takes entries out of an archive
// without rebuilding it.
//
// The patterns are unpack's (MemberSelector): shell patterns matched
// against the entry names with '/' and '\' alike, a pattern naming a
// directory taking what lies under it too. A pattern that matches nothing
// fails the command before anything is written. Every entry left is
// carried over as its stored bytes; the old archive stays whole until the
// complete new one is renamed over it.
#ifndef QUARLEX_CLI_DELETE_COMMAND_H_
#define QUARLEX_CLI_DELETE_COMMAND_H_

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/update_run.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

struct DeleteCommandOptions {
  std::string archive;                // ARCHIVE
  std::vector<std::string> patterns;  // PATTERN...
  std::string code_page = std::string(kDefaultCodePage);
  bool verbose = false;
  bool quiet = false;
};

// Adds the `delete` subcommand, its options and help to `app`; parsing
// fills `options`.
CLI::App* AddDeleteCommand(CLI::App& app, DeleteCommandOptions& options);

// Runs the command. Returns the exit status: 0 when the entries were taken
// out, 1 when they could not be or a pattern matched nothing (the archive
// left as it was), 2 for bad usage, 130 when interrupted.
int RunDeleteCommand(const DeleteCommandOptions& options, FileServices& files,
                     const UpdateConsole& console = {});

}  // namespace quarlex

#endif  // QUARLEX_CLI_DELETE_COMMAND_H_
