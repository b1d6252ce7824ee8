// quarlex-cli: the archives from a terminal. The commands, their options
// and help are in command_line.h; the output, errors, signals and exit
// statuses every command shares in console.h. Here: the entry points.
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/user_paths.h"
#include "platform/file_services.h"
#include "platform/system_info.h"

namespace quarlex {

int RunCommandLine(int argc, char** argv) {
  CommandLine command_line;
  if (std::optional<int> status = command_line.Parse(argc, argv)) return *status;
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  Console console;
  const int status = command_line.Run(console, *files);
  if (status == kExitStopped) {
    // A stop ends the program here, without waiting on anything that
    // destructors or exit handlers might still do.
    std::fflush(stderr);
    ::_exit(status);
  }
  return status;
}

int Main(int argc, char** argv) {
  GrowHeapsInLargerSteps();
  try {
    return RunCommandLine(argc, argv);
  } catch (const std::bad_alloc&) {
    // Under an address-space limit memory may run out before any command
    // starts (the option parser's tables): the program ends as a command
    // would, with the reason, not with an abort.
    std::fprintf(stderr, "quarlex-cli: %s\n", OutOfMemoryError().ToString().c_str());
    return kExitFailed;
  }
}

}  // namespace quarlex

#ifdef _WIN32
// The command line as Windows holds it, in UTF-16, so that a path outside
// the ANSI code page reaches the program whole; the rest of the program
// reads UTF-8.
int wmain(int argc, wchar_t** argv) {
  // Output is UTF-8 too; a console shows it as such while the program runs.
  static const UINT console_code_page = GetConsoleOutputCP();
  if (console_code_page != 0 && console_code_page != CP_UTF8 &&
      SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { SetConsoleOutputCP(console_code_page); });
  }
  std::vector<std::u16string_view> wide;
  for (int i = 0; i < argc; ++i) {
    wide.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  }
  auto arguments = quarlex::ArgumentsAsUtf8(wide);
  if (!arguments.ok()) {
    std::fprintf(stderr, "quarlex-cli: %s\n", arguments.error().ToString().c_str());
    return 2;
  }
  std::vector<char*> pointers;
  for (std::string& argument : *arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return quarlex::Main(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return quarlex::Main(argc, argv); }
#endif
