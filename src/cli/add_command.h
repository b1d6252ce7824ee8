// `quarlex-cli add ARCHIVE [-C DIR] PATH...`: stores files and trees in an
// existing archive without rebuilding it.
//
// Each PATH is taken relative to DIR (by default the working directory) and
// stored under that relative name: a file as one entry, a directory as its
// entry and everything under it (as `pack` walks a tree), each directory
// leading to it as an entry too unless the archive already has it. A file
// whose name the archive holds replaces that entry in its place; with
// --update only when its content differs. Every other entry is carried over
// as its stored bytes. Every problem (names without a form in the code
// page, the format's limits, a file where the archive has a directory) is
// listed before anything is written, and the old archive stays whole until
// the complete new one is renamed over it.
#ifndef QUARLEX_CLI_ADD_COMMAND_H_
#define QUARLEX_CLI_ADD_COMMAND_H_

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/update_run.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

struct AddCommandOptions {
  std::string archive;                // ARCHIVE
  std::string directory;              // -C DIR; empty: the working directory
  std::vector<std::string> paths;     // PATH...
  std::vector<std::string> excludes;  // --exclude, as pack takes them
  bool only_changed = false;          // --update
  std::string code_page = std::string(kDefaultCodePage);
  int jobs = 0;  // compressing threads; 0: one per core, up to 8
  bool verbose = false;
  bool quiet = false;
  int64_t bytes_in_flight = int64_t{256} << 20;  // not an option; tests lower it
};

// Adds the `add` subcommand, its options and help to `app`; parsing fills
// `options`.
CLI::App* AddAddCommand(CLI::App& app, AddCommandOptions& options);

// Runs the command. Returns the exit status: 0 when the archive was updated
// (or --update found nothing to change), 1 when it could not be (left as it
// was), 2 for bad usage, 130 when interrupted (left as it was).
int RunAddCommand(const AddCommandOptions& options, FileServices& files,
                  const UpdateConsole& console = {});

}  // namespace quarlex

#endif  // QUARLEX_CLI_ADD_COMMAND_H_
