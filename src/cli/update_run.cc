/*
 * Carries an archive update from its plan to the closing summary. Problems found by the caller and
 * by the planner are all printed first, and a single one ends the run before anything is written.
 * Otherwise the space needed is announced and WriteUpdate does the work, calling back for each
 * progress report and asking whether to go on. That question is answered from one process-wide
 * flag, which the signal handler sets and UpdateInterruptScope clears, so signals stop a run
 * cleanly only while such a scope is alive.
 */
#include "cli/update_run.h"

#include <fmt/format.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cli/command_support.h"
#include "cli/terminal_text.h"
#include "cli/terminal_window.h"

namespace quarlex {
namespace {

// A signal handler receives no context and may touch very little, hence a global of the type the
// language lets it write. The handler only sets it; the run notices at its next check.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnUpdateStop(int) { g_stop = 1; }

// Gives 80 when the stream is no terminal, the call fails or the terminal reports zero columns, so
// the progress line has a usable width.
int AskColumns(std::FILE* err) {
#ifdef TIOCGWINSZ
  struct winsize size {};
  if (::ioctl(fileno(err), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
#else
  (void)err;
#endif
  return 80;
}

bool DrawsProgress(const UpdateConsole& console) {
  // An explicit setting wins over both the terminal test and TERM.
  if (console.live) return *console.live;
  const char* term = std::getenv("TERM");
  return ::isatty(fileno(console.err)) && !(term && std::string(term) == "dumb");
}

std::string Megabytes(int64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// Bytes as a person reads them: exact below 10 kB, else in kB, MB or GB.
std::string Amount(int64_t bytes) {
  // The limits are decimal: 9,999 shows as "9999 bytes" and 10,000 as "10.0 kB".
  const double b = static_cast<double>(bytes);
  if (bytes < 10'000) return fmt::format("{} bytes", bytes);
  if (bytes < 10'000'000) return fmt::format("{:.1f} kB", b / 1e3);
  if (bytes < 10'000'000'000) return fmt::format("{:.1f} MB", b / 1e6);
  return fmt::format("{:.1f} GB", b / 1e9);
}

std::string Counted(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Percent of the bytes to carry over and compress, and the entry last
// written.
class Progress {
 public:
  Progress(const UpdateConsole& console, int64_t total)
      : err_(console.err),
        live_(DrawsProgress(console)),
        columns_(console.columns > 0 ? console.columns : AskColumns(console.err)),
        total_(total) {}
  // Wipes a line still standing when the run leaves by any return.
  ~Progress() { Clear(); }

  // Draws at most once in 100 ms, so many small entries do not flood the terminal. After Clear the
  // limit does not apply, because drawn_ is false, and the line comes back at once.
  void Show(int64_t done, const std::string& shown) {
    if (!live_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // An empty total counts as finished, which also avoids dividing by zero. The cap keeps the
    // figure at 100 or below; 5 of 8 bytes gives 62, rounded down.
    const int percent =
        total_ > 0 ? static_cast<int>(100 * std::min(done, total_) / total_) : 100;
    const std::string line = fmt::format("{:3d}%  {} of {}  {}", percent, Megabytes(done),
                                         Megabytes(total_), shown);
    // The carriage return goes back to the line's start and the escape erases what a longer
    // earlier line left. With no newline, the next draw lands on the same row.
    std::fprintf(err_, "\r%s\033[K", FitToWidth(line, columns_).c_str());
    std::fflush(err_);
    drawn_ = true;
  }

  void Clear() {
    // Without a drawn line nothing is sent, so a redirected stream gets no escape codes.
    if (!drawn_) return;
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
    drawn_ = false;
  }

 private:
  std::FILE* err_;
  bool live_;
  int columns_;
  int64_t total_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

UpdateInterruptScope::UpdateInterruptScope() {
  // Cleared before the handlers go in: a stop from an earlier scope must not end this one, and a
  // signal arriving during the loop must not be wiped.
  g_stop = 0;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    previous_[i] = std::signal(kSignals[i], OnUpdateStop);
  }
#ifdef SIGPIPE
  previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);
#endif
}

UpdateInterruptScope::~UpdateInterruptScope() {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    // SIG_ERR is what std::signal returns on failure, not a handler that can be installed, so the
    // default action stands in for it.
    std::signal(kSignals[i], previous_[i] == SIG_ERR ? SIG_DFL : previous_[i]);
  }
#ifdef SIGPIPE
  std::signal(SIGPIPE, previous_pipe_ == SIG_ERR ? SIG_DFL : previous_pipe_);
#endif
}

bool UpdateInterruptScope::Stopping() { return g_stop != 0; }

void PrintUpdateError(std::FILE* err, const std::string& command,
                      const std::string& message) {
  std::fprintf(err, "quarlex-cli: %s: %s\n", command.c_str(), message.c_str());
}

std::string PathForTerminal(std::string_view path) {
#ifdef _WIN32
  return EscapeForTerminal(path, Backslash::kKeep);
#else
  return EscapeForTerminal(path, Backslash::kEscape);
#endif
}

std::string ShownEntryName(NameConverter& names, const std::string& name) {
  return DisplayName(names.ToSystem(name));
}

std::string DirectoryOfArchive(const std::string& path) {
#ifdef _WIN32
  // A drive's colon ends the directory part too: "C:data.grf" gives "C:".
  const size_t slash = path.find_last_of("/\\:");
#else
  const size_t slash = path.find_last_of('/');
#endif
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  // The separator is kept: "games/data.grf" gives "games/".
  return path.substr(0, slash + 1);
}

int RunArchiveUpdate(FileServices& files, ArchiveForUpdate& archive,
                     const std::vector<bool>& removed,
                     const std::vector<UpdateAddition>& additions,
                     std::vector<UpdateProblem> problems, NameConverter& names,
                     const UpdateRunOptions& options, const UpdateConsole& console) {
  std::FILE* const err = console.err;
  const std::string shown_archive = PathForTerminal(archive.path);
  auto fail = [&](const std::string& message) {
    PrintUpdateError(err, options.command, message);
    return kUpdateExitFailed;
  };
  // Read before the write, because the summary quotes it after the new archive has taken the old
  // one's place.
  const int64_t old_size = archive.file->Length();
  UpdatePlan plan = PlanUpdate(archive.entries, old_size, removed, additions);
  for (const UpdateProblem& p : plan.problems) problems.push_back(p);
  for (const UpdateProblem& p : problems) {
    // An index of zero or more marks an entry of the archive, whose name needs converting to
    // system text; otherwise the text is a file system path and is only escaped.
    const std::string shown =
        p.old_index >= 0 ? ShownEntryName(names, p.shown) : PathForTerminal(p.shown);
    PrintUpdateError(err, options.command, "'" + shown + "': " + p.reason);
  }
  if (!problems.empty()) {
    return fail(fmt::format("{} as listed; '{}' left as it was",
                            problems.size() == 1
                                ? std::string("1 problem")
                                : fmt::format("{} problems", problems.size()),
                            shown_archive));
  }

  const std::string directory = DirectoryOfArchive(archive.path);
  // Failing to learn the free space is not fatal: the figure and the warning below are left out
  // and the run goes on.
  auto free = files.FreeSpace(directory);
  if (!options.quiet) {
    // What the new archive takes beside the old one until it replaces it.
    const std::string needed =
        plan.smallest_size == plan.largest_size
            ? Amount(plan.largest_size)
            : Amount(plan.smallest_size) + " to " + Amount(plan.largest_size);
    const std::string available =
        free.ok() ? " (" + Amount(*free) + " free)" : std::string();
    std::fprintf(console.out,
                 "%s: the new archive needs %s free beside it until it replaces "
                 "the old one%s\n",
                 shown_archive.c_str(), needed.c_str(), available.c_str());
    std::fflush(console.out);
  }
  // Warns only when the outcome is uncertain. With sizes from 40 to 60 MB, 50 MB free gives the
  // warning, while 70 MB or 30 MB does not.
  if (free.ok() && *free < plan.largest_size && *free >= plan.smallest_size) {
    PrintUpdateError(err, options.command,
                     "warning: the new archive may not fit in the free space; "
                     "should it not, the old one stays as it was");
  }

  UpdateOptions update;
  update.only_changed = options.only_changed;
  update.threads = options.jobs > 0 ? options.jobs : DefaultJobs();
  update.bytes_in_flight = options.bytes_in_flight;
  update.directory = directory;
  update.keep_going = [] { return !UpdateInterruptScope::Stopping(); };
  Progress progress(console, plan.copied_bytes + plan.file_bytes);
  update.on_entry = [&](const PlannedEntry& entry, bool compressed, int64_t done) {
    const bool addition = entry.source == PlannedEntry::Source::kAddition;
    const std::string shown =
        addition ? PathForTerminal(additions[entry.addition_index].shown)
                 : ShownEntryName(names, archive.entries[entry.old_index].Name);
    if (options.verbose && addition) {
      // The listing and the progress line may share a terminal, so the line is wiped first; Show
      // below then redraws it without waiting.
      progress.Clear();
      const char* what = !compressed            ? "unchanged"
                         : entry.old_index >= 0 ? "replaced"
                                                : "added";
      // A directory is listed as "added" whatever the compressed flag and old index say.
      if (additions[entry.addition_index].directory) what = "added";
      std::fprintf(console.out, "%s %s\n", what, shown.c_str());
    }
    progress.Show(done, shown);
  };
  if (options.verbose) {
    for (size_t i = 0; i < archive.entries.size(); ++i) {
      // The removal flags may be fewer than the entries; an entry without one is not listed as
      // deleted.
      if (i < removed.size() && removed[i]) {
        std::fprintf(console.out, "deleted %s\n",
                     ShownEntryName(names, archive.entries[i].Name).c_str());
      }
    }
  }
  Result<UpdateOutcome> outcome = WriteUpdate(files, archive, plan, additions, update);
  progress.Clear();
  if (!outcome.ok()) {
    const Error& e = outcome.error();
    // A stop comes back as a failed outcome, so the flag is looked at first to report an
    // interruption with its own exit status. A signal that arrives once the write has succeeded
    // changes nothing here.
    if (UpdateInterruptScope::Stopping()) {
      PrintUpdateError(err, options.command,
                       "interrupted; '" + shown_archive + "' left as it was");
      return kUpdateExitInterrupted;
    }
    // The error is rebuilt with its path escaped, so control characters in a file name do not
    // reach the terminal.
    return fail(Error{e.operation, PathForTerminal(e.path), e.reason}.ToString() + "; '" +
                shown_archive + "' left as it was");
  }
  if (!options.quiet) {
    if (!outcome->written) {
      std::fprintf(console.out, "%s: nothing differs (%s compared); left as it was\n",
                   shown_archive.c_str(),
                   Counted(outcome->unchanged, "file", "files").c_str());
    } else {
      std::fprintf(console.out,
                   "%s: %s; %d added, %d replaced, %d unchanged, %d deleted; %lld "
                   "bytes (%lld before)\n",
                   shown_archive.c_str(),
                   Counted(outcome->entry_count, "entry", "entries").c_str(),
                   outcome->added, outcome->replaced, outcome->unchanged,
                   outcome->removed, static_cast<long long>(outcome->archive_size),
                   static_cast<long long>(old_size));
    }
  }
  return kUpdateExitOk;
}

}  // namespace quarlex
