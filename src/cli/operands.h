// The operands of quarlex-cli's commands (the arguments that are not
// options), declared alike by every command.
#ifndef QUARLEX_CLI_OPERANDS_H_
#define QUARLEX_CLI_OPERANDS_H_

#include <CLI/CLI.hpp>
#include <string>

namespace quarlex {

// A required operand of `command`, filled into `value`. The usage line and
// the help name it alone, without CLI11's type text.
template <typename T>
CLI::Option* AddOperand(CLI::App* command, std::string name, T& value, std::string help) {
  return command->add_option(std::move(name), value, std::move(help))
      ->option_text(" ")
      ->required();
}

}  // namespace quarlex

#endif  // QUARLEX_CLI_OPERANDS_H_
