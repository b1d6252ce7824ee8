// What `quarlex-cli add` and `quarlex-cli delete` share: stops on signals,
// the listing of what cannot be done, the line on free space, the writing
// of the new archive with its progress line, and the closing summary.
#ifndef QUARLEX_CLI_UPDATE_RUN_H_
#define QUARLEX_CLI_UPDATE_RUN_H_

#include <array>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_update.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

inline constexpr int kUpdateExitOk = 0;
inline constexpr int kUpdateExitFailed = 1;
inline constexpr int kUpdateExitUsage = 2;
inline constexpr int kUpdateExitInterrupted = 130;

// Where the commands print. `live`: whether to draw the progress line on
// `err` (unset: when `err` is a terminal and TERM is not "dumb").
struct UpdateConsole {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::optional<bool> live;
  int columns = 0;  // of the terminal; 0 asks it
};

// Turns SIGINT, SIGTERM and SIGHUP into a request to stop for its
// lifetime (the previous handlers come back after it); a stop is taken at
// the next entry or piece of data, and the old archive stays as it was.
// SIGPIPE is ignored meanwhile: a reader of the listing that goes away
// (`add -v ... | head`) must not end the program with the new archive half
// written; the lines it no longer reads are dropped.
class UpdateInterruptScope {
 public:
  UpdateInterruptScope();
  ~UpdateInterruptScope();
  UpdateInterruptScope(const UpdateInterruptScope&) = delete;
  UpdateInterruptScope& operator=(const UpdateInterruptScope&) = delete;
  static bool Stopping();

 private:
#ifdef SIGHUP
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
#else
  static constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
#endif
  std::array<void (*)(int), kSignals.size()> previous_{};
#ifdef SIGPIPE
  void (*previous_pipe_)(int) = SIG_DFL;
#endif
};

// The options add and delete take alike.
struct UpdateRunOptions {
  std::string command;  // "add" or "delete", for messages
  bool only_changed = false;
  int jobs = 0;  // 0: one per core, at most 8
  bool verbose = false;
  bool quiet = false;
  int64_t bytes_in_flight = int64_t{256} << 20;
};

// "quarlex-cli: COMMAND: message" on `err`.
void PrintUpdateError(std::FILE* err, const std::string& command,
                      const std::string& message);

// A path or a file's name from the file system as the terminal may show
// it: control characters escaped, and on POSIX, where a '\' is part of a
// name, '\' as well; on Windows it is the separator and stays.
std::string PathForTerminal(std::string_view path);

// An archive entry's name as the user reads it.
std::string ShownEntryName(NameConverter& names, const std::string& name);

// Plans the update of `archive` (open, its table read), lists every
// problem (those of `problems` first: what the caller found itself), says
// what the update needs in free space, writes it and prints the summary.
// Returns the exit status.
int RunArchiveUpdate(FileServices& files, ArchiveForUpdate& archive,
                     const std::vector<bool>& removed,
                     const std::vector<UpdateAddition>& additions,
                     std::vector<UpdateProblem> problems, NameConverter& names,
                     const UpdateRunOptions& options, const UpdateConsole& console);

// The directory holding `path`; "." for a bare file name.
std::string DirectoryOfArchive(const std::string& path);

}  // namespace quarlex

#endif  // QUARLEX_CLI_UPDATE_RUN_H_
