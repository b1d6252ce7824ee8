// quarlex-cli's command line: every command's options and help, parsing,
// and running the command given.
//
// The commands are listed in one place, CommandLine's constructor: each
// with its definition (a Define* function filling its options struct) and
// its runner. A new command adds its options struct, a Define* function
// and one Add call there.
#ifndef QUARLEX_CLI_COMMAND_LINE_H_
#define QUARLEX_CLI_COMMAND_LINE_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "cli/cat_command.h"
#include "cli/console.h"
#include "cli/list_command.h"
#include "cli/add_command.h"
#include "cli/delete_command.h"
#include "cli/pack_command.h"
#include "cli/test_command.h"
#include "cli/unpack_command.h"
#include "cli/verify_command.h"
#include "platform/file_services.h"

namespace quarlex {

// Each command's options, help and operands on `app`; parsing fills
// `options`.
CLI::App* DefineUnpack(CLI::App& app, UnpackCommandOptions& options);
CLI::App* DefineList(CLI::App& app, ListCommandOptions& options);
CLI::App* DefineTest(CLI::App& app, TestCommandOptions& options);
CLI::App* DefineCat(CLI::App& app, CatCommandOptions& options);
CLI::App* DefineVerify(CLI::App& app, VerifyCommandOptions& options);
CLI::App* DefinePack(CLI::App& app, PackCommandOptions& options);

class CommandLine {
 public:
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Parses the arguments (argv[0] the program). Returns the exit status
  // when the program ends here (help, version, bad usage, told on the
  // standard streams), nullopt when a command is to run.
  std::optional<int> Parse(int argc, char** argv);

  // Runs the command parsed, to the program's exit status
  // (Console::Finish).
  int Run(Console& console, FileServices& files);

  CLI::App& app() { return app_; }

 private:
  using Runner = std::function<int(Console&, FileServices&)>;
  struct Command {
    CLI::App* app;
    Console::Telling telling;
    // Where operands given after "--" go (the command's last operand, when
    // it takes any number); null when it takes none there.
    std::vector<std::string>* more_operands;
    Runner run;
  };
  void Add(CLI::App* app, Console::Telling telling,
           std::vector<std::string>* more_operands, Runner run);
  // The arguments CLI11 left over, after a parse that succeeded: operands
  // after "--", or a mistake told with a suggestion. The exit status when
  // the program ends here.
  std::optional<int> TakeLeftOver(int argc, char** argv);
  const Command* Parsed() const;

  CLI::App app_;
  UnpackCommandOptions unpack_;
  ListCommandOptions list_;
  TestCommandOptions test_;
  CatCommandOptions cat_;
  VerifyCommandOptions verify_;
  PackCommandOptions pack_;
  AddCommandOptions add_;
  DeleteCommandOptions delete_;
  std::vector<Command> commands_;
};

}  // namespace quarlex

#endif  // QUARLEX_CLI_COMMAND_LINE_H_
