// The console of quarlex-cli: one policy for every command's output,
// errors, stop requests and exit status.
//
// - Output goes to standard output through Out/OutLine, buffered here so
//   that a stop request ends a write that blocks. A reader that went away
//   (EPIPE) or output that cannot be written (a full disk) stops the run.
// - Errors and warnings go to standard error through Error, as
//   "quarlex-cli: TEXT". TEXT is raw: names as the core and the archive
//   give them. Error shows it once, as DisplayName does (the host's
//   separators, control characters and bytes outside UTF-8 as tar's octal
//   escapes), so nothing is escaped twice.
// - SIGINT, SIGTERM, SIGHUP and SIGQUIT ask the run to stop: the next event
//   point ends it on its failure path, which removes what it staged and the
//   file it was writing. A second such signal removes every file still in
//   flight (platform/in_flight_files.h) and ends the program at once.
//   SIGPIPE is ignored (a closed pipe shows as a failed write) and so is
//   SIGXFSZ (a file size limit fails the write with "File too large").
// - Finish turns a command's status into the program's: a stop or a closed
//   output overrides it, and is told once.
#ifndef QUARLEX_CLI_CONSOLE_H_
#define QUARLEX_CLI_CONSOLE_H_

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quarlex {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
// An archive could not be read or unpacked, a pattern matched nothing, a
// file could not be written.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// verify ran to its end and found files missing, different or unchecked;
// test found entries that would fail to unpack.
inline constexpr int kExitDifferences = 3;
inline constexpr int kExitStopped = 130;     // 128 + SIGINT, as shells report it
inline constexpr int kExitPipeClosed = 141;  // 128 + SIGPIPE

enum class Verbosity { kQuiet, kNormal, kVerbose };

// What a text for the terminal holds: raw names (entry names, whose '\'
// separates components, and paths), shown by the console; or names that
// the caller showed already, each once (pack's names come from the file
// system, where on POSIX a '\' is part of a name: it escapes them so).
enum class TextIs { kRaw, kShown };

// Where a console writes. Unset fields are asked of the system.
struct ConsoleStreams {
  int out = 1;  // standard output's descriptor
  std::FILE* err = stderr;
  std::optional<bool> out_is_terminal;  // a terminal gets output at once
  std::optional<bool> live;             // draw progress lines on `err`
  int columns = 0;                      // of the terminal on `err`
};

class Console {
 public:
  // Installs the stop handlers for the console's life (the previous ones
  // come back at its end) and clears any earlier stop request.
  explicit Console(ConsoleStreams streams = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Standard output. Nothing more is written once it failed or, unless it
  // is a terminal, once a stop was requested.
  void Out(std::string_view text);
  void OutLine(std::string_view text);
  void Flush();

  // "quarlex-cli: " + `text` shown once (see above) + "\n" on standard
  // error. Flushes standard output first, so that the two keep their order
  // on one terminal.
  void Error(std::string_view text, TextIs text_is = TextIs::kRaw);
  // The same with "warning: " before `text`.
  void Warning(std::string_view text);

  std::FILE* err() const { return streams_.err; }
  // Whether to draw a progress line: not for `verbosity` quiet, and only on
  // a terminal that can erase a line.
  bool ProgressWanted(Verbosity verbosity) const;
  // The terminal's width; 80 when it does not tell.
  int Columns() const;

  // A stop signal arrived or the output failed.
  bool StopRequested() const;
  // The signal that asked for the stop, 0 for none.
  static int StopSignal();
  bool OutputClosed() const { return output_closed_.load(); }
  bool OutputFailed() const { return output_failed_.load(); }

  // The exit status once a command returned `status`: 141 for a closed
  // output, 1 for a failed one, 130 after a stop signal, else `status`.
  int FinalStatus(int status) const;

  // What Finish tells. A command that says itself why it stopped sets these
  // false.
  struct Telling {
    bool stop = true;         // "stopped by Ctrl-C" / "stopped by a signal"
    bool closed_pipe = true;  // "standard output was closed; stopped"
  };
  // Flushes, and returns FinalStatus(status) after telling what overrode
  // `status`.
  int Finish(int status, Telling telling);
  int Finish(int status) { return Finish(status, Telling{}); }

 private:
  bool OutputOpen() const;
  void WriteAll(std::string_view data);
  void NoteOutputError(int error);

  ConsoleStreams streams_;
  bool out_is_terminal_;
  std::string buffer_;
  std::atomic<bool> output_closed_{false};
  std::atomic<bool> output_failed_{false};
  bool previous_saved_ = false;
};

}  // namespace quarlex

#endif  // QUARLEX_CLI_CONSOLE_H_
