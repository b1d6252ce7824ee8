#include "cli/console.h"

#include <unistd.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cli/terminal_text.h"
#include "cli/terminal_window.h"
#include "platform/in_flight_files.h"

namespace quarlex {
namespace {

// The signal that asked for the stop; set by the handler, read by the run's
// threads. A lock-free atomic, so the handler may set it.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

#ifdef _WIN32
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
using PreviousHandler = void (*)(int);
#else
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Ignored while a console lives: SIGPIPE shows as EPIPE, SIGXFSZ as EFBIG.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
using PreviousHandler = struct sigaction;
PreviousHandler g_previous_ignored[std::size(kIgnoredSignals)];
#endif
PreviousHandler g_previous[std::size(kStopSignals)];

extern "C" void OnStopSignal(int signal_number) {
  int none = 0;
  if (!g_stop_signal.compare_exchange_strong(none, signal_number)) {
    // The second request: what is in flight goes, then the program.
    InFlightFiles::RemoveAll();
    static const char kMessage[] =
        "\nquarlex-cli: stopped at once; files being written were removed\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kExitStopped);
  }
  TerminalWindow::RequestStop();
#ifdef _WIN32
  std::signal(signal_number, OnStopSignal);  // Windows resets it each time
#endif
}

void InstallHandlers() {
#ifdef _WIN32
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    g_previous[i] = std::signal(kStopSignals[i], OnStopSignal);
  }
#else
  // Without SA_RESTART: a system call that blocks (an open, a read, a write
  // to a full pipe) returns EINTR instead of swallowing the request.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &action, &g_previous[i]);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (size_t i = 0; i < std::size(kIgnoredSignals); ++i) {
    ::sigaction(kIgnoredSignals[i], &ignore, &g_previous_ignored[i]);
  }
#endif
}

void RestoreHandlers() {
#ifdef _WIN32
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    std::signal(kStopSignals[i], g_previous[i] == SIG_ERR ? SIG_DFL : g_previous[i]);
  }
#else
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
  }
  for (size_t i = 0; i < std::size(kIgnoredSignals); ++i) {
    ::sigaction(kIgnoredSignals[i], &g_previous_ignored[i], nullptr);
  }
#endif
}

// Standard output in pieces, so that a write blocked on a full pipe has
// moved nothing and a signal interrupts it rather than cut it short; and
// in blocks, so that a pipe or a file is not written line by line.
constexpr size_t kOutBlock = 64 * 1024;
constexpr size_t kOutPiece = 16 * 1024;

}  // namespace

Console::Console(ConsoleStreams streams)
    : streams_(streams),
      out_is_terminal_(streams.out_is_terminal ? *streams.out_is_terminal
                                               : ::isatty(streams.out) != 0) {
  g_stop_signal = 0;
  InstallHandlers();
}

Console::~Console() {
  Flush();
  RestoreHandlers();
}

int Console::StopSignal() { return g_stop_signal; }

bool Console::StopRequested() const {
  return g_stop_signal.load() != 0 || output_closed_.load() || output_failed_.load();
}

// After a stop only a terminal still gets output (the archive's final
// status line): a pipe's reader may never read again.
bool Console::OutputOpen() const {
  return !output_closed_.load() && !output_failed_.load() &&
         (out_is_terminal_ || g_stop_signal == 0);
}

void Console::NoteOutputError(int error) {
  // The reader went away (EPIPE), or the output cannot take more (a full
  // disk): the run stops rather than go on unseen.
  if (error == EPIPE) {
    output_closed_ = true;
  } else if (!output_failed_.exchange(true)) {
    std::fprintf(streams_.err, "quarlex-cli: write to standard output: %s\n",
                 std::strerror(error));
  }
  TerminalWindow::RequestStop();
}

void Console::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (!OutputOpen()) return;
    const auto n = ::write(streams_.out, data.data(), std::min(data.size(), kOutPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      NoteOutputError(errno);
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Console::Flush() {
  if (!OutputOpen()) {
    buffer_.clear();
    return;
  }
  WriteAll(buffer_);
  buffer_.clear();
}

void Console::Out(std::string_view text) {
  if (!OutputOpen()) return;
  buffer_ += text;
  if (out_is_terminal_ || buffer_.size() >= kOutBlock) Flush();
}

void Console::OutLine(std::string_view text) {
  Out(text);
  Out("\n");
}

void Console::Error(std::string_view text, TextIs text_is) {
  Flush();
  const std::string shown =
      text_is == TextIs::kRaw ? DisplayName(text) : std::string(text);
  std::fprintf(streams_.err, "quarlex-cli: %s\n", shown.c_str());
  std::fflush(streams_.err);
}

void Console::Warning(std::string_view text) { Error("warning: " + std::string(text)); }

bool Console::ProgressWanted(Verbosity verbosity) const {
  if (verbosity == Verbosity::kQuiet) return false;
  if (streams_.live) return *streams_.live;
  if (!::isatty(fileno(streams_.err))) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// A terminal that does not tell its width (a pseudo-terminal given no
// size, a serial line) is taken to have 80 columns: a progress line longer
// than the terminal wraps, and "\r" then cannot erase it.
int Console::Columns() const {
  if (streams_.columns > 0) return streams_.columns;
#ifdef TIOCGWINSZ
  struct winsize size {};
  if (::ioctl(fileno(streams_.err), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
#endif
  return 80;
}

int Console::FinalStatus(int status) const {
  if (output_closed_.load()) return kExitPipeClosed;
  if (output_failed_.load()) return kExitFailed;
  if (g_stop_signal != 0) return kExitStopped;
  return status;
}

int Console::Finish(int status, Telling telling) {
  Flush();
  status = FinalStatus(status);
  if (status == kExitStopped && telling.stop) {
    Error(g_stop_signal == SIGINT ? "stopped by Ctrl-C" : "stopped by a signal");
  }
  if (status == kExitPipeClosed && telling.closed_pipe) {
    Error("standard output was closed; stopped");
  }
  std::fflush(streams_.err);
  return status;
}

}  // namespace quarlex
