#include "cli/pack_command.h"

#include <fmt/format.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "cli/operands.h"
#include "cli/pack_tree.h"
#include "cli/terminal_text.h"
#include "cli/terminal_window.h"
#include "platform/paths.h"

namespace quarlex {
namespace {

// `text` escaped for the terminal, '\' included: pack's names come from the
// file system, where a '\' is part of a name rather than a separator.
std::string ForTerminal(std::string_view text) {
  return EscapeForTerminal(text, Backslash::kEscape);
}

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr int kExitOutputClosed = 141;  // 128 + SIGPIPE, as a shell reports it

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// The error of the first failed write to standard output (EPIPE once its
// reader has gone), 0 while none has failed. A failed write stops the
// command as a signal does: the archive is not written.
std::atomic<int> g_output_error = 0;

bool Stopping() { return g_interrupted != 0 || g_output_error.load() != 0; }

// Writes `text` to `out` at once (each line reaches a pipe as it happens,
// so that a reader that has gone is noticed before the archive is
// committed); remembers the first failure.
void PrintOut(std::FILE* out, const std::string& text) {
  if (g_output_error.load() != 0) return;
  if (std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0) {
    g_output_error = errno != 0 ? errno : EIO;
  }
}

// Turns SIGINT (and SIGTERM, SIGHUP) into a request to stop, for the
// length of the command, and lets a closed pipe show as a failed write
// (EPIPE) rather than end the program with the archive half-written; the
// previous handlers come back at its end.
class InterruptScope {
 public:
  InterruptScope() {
    g_interrupted = 0;
    g_output_error = 0;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      previous_[i] = std::signal(kSignals[i], OnInterrupt);
    }
#ifdef SIGPIPE
    previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);
#endif
  }
  ~InterruptScope() {
    for (size_t i = 0; i < kSignals.size(); ++i) {
      std::signal(kSignals[i], previous_[i] == SIG_ERR ? SIG_DFL : previous_[i]);
    }
#ifdef SIGPIPE
    std::signal(SIGPIPE, previous_pipe_ == SIG_ERR ? SIG_DFL : previous_pipe_);
#endif
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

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

int DefaultJobs() {
  return static_cast<int>(
      std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// The terminal's width; 80 when it does not tell, as a longer line would
// wrap and "\r" could not erase it.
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

bool DrawsProgress(const PackConsole& console) {
  if (console.live) return *console.live;
  const char* term = std::getenv("TERM");
  return ::isatty(fileno(console.err)) && !(term && std::string(term) == "dumb");
}

std::string Megabytes(int64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// The progress line on the terminal: percent of the bytes, files done of
// all, bytes done of all, the file last packed.
class Progress {
 public:
  Progress(const PackConsole& console, int64_t files, int64_t bytes)
      : err_(console.err),
        live_(DrawsProgress(console)),
        columns_(console.columns > 0 ? console.columns : AskColumns(console.err)),
        files_total_(files),
        bytes_total_(bytes) {}
  ~Progress() { Clear(); }

  void Advance(int64_t bytes, const std::string& shown) {
    ++files_;
    bytes_ += bytes;
    if (!live_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double fraction =
        bytes_total_ > 0 ? static_cast<double>(bytes_) / bytes_total_
        : files_total_ > 0 ? static_cast<double>(files_) / files_total_
                           : 1.0;
    const std::string line = fmt::format(
        "{:3d}%  file {}/{}  {} of {}  {}", static_cast<int>(fraction * 100),
        files_, files_total_, Megabytes(bytes_), Megabytes(bytes_total_),
        ForTerminal(shown));
    std::fprintf(err_, "\r%s\033[K", FitToWidth(line, columns_).c_str());
    std::fflush(err_);
    drawn_ = true;
  }

  // Removes the line, so that other output can be printed.
  void Clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
    drawn_ = false;
  }

 private:
  std::FILE* err_;
  bool live_;
  int columns_;
  int64_t files_total_, bytes_total_;
  int64_t files_ = 0, bytes_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Reads and compresses the plan's files on `jobs` threads, ahead of the
// writer but within a budget of bytes; the writer takes the results in
// table order.
class Compressor {
 public:
  Compressor(const PackPlan& plan, FileServices& files, int jobs,
             int64_t budget)
      : plan_(plan), files_(files), budget_(budget), slots_(plan.items.size()) {
    for (size_t i = 0; i < plan.items.size(); ++i) {
      if (!plan.items[i].directory) order_.push_back(i);
    }
    const size_t threads = std::min<size_t>(std::max(jobs, 1), order_.size());
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  }

  ~Compressor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // The encoded data of item `index`, a file, once ready. Its share of the
  // budget is given back by the next call.
  Result<std::vector<uint8_t>> Take(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    in_flight_ -= taken_cost_;
    taken_cost_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [&] { return slots_[index].has_value(); });
    Result<std::vector<uint8_t>> result = std::move(*slots_[index]);
    slots_[index].reset();
    taken_cost_ = Cost(plan_.items[index].size);
    return result;
  }

 private:
  static int64_t Cost(int64_t size) { return size + size / 8 + 64; }

  void Work() {
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Claims are made in table order, each once its cost fits (or
        // nothing else is held), so the writer's next file is always
        // claimed or being claimed.
        changed_.wait(lock, [&] {
          if (stop_ || next_ >= order_.size()) return true;
          const int64_t cost = Cost(plan_.items[order_[next_]].size);
          return in_flight_ == 0 || in_flight_ + cost <= budget_;
        });
        if (stop_ || next_ >= order_.size()) return;
        index = order_[next_++];
        in_flight_ += Cost(plan_.items[index].size);
      }
      Result<std::vector<uint8_t>> encoded = Encode(plan_.items[index]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[index].emplace(std::move(encoded));
      }
      changed_.notify_all();
    }
  }

  Result<std::vector<uint8_t>> Encode(const PackItem& item) {
    if (Stopping()) return Error{"pack", item.shown, "interrupted"};
    const std::string& path = item.path;
    auto opened = files_.OpenIfRegularFile(path);
    if (!opened.ok()) return opened.error();
    if (!*opened) {
      return Error{"read", path,
                   "no longer a regular file (changed while being packed)"};
    }
    ReadableFile& file = **opened;
    if (file.Length() != item.size) {
      return Error{"read", path,
                   fmt::format("changed size while being packed ({} bytes "
                               "when the tree was walked, {} now)",
                               item.size, file.Length())};
    }
    std::vector<uint8_t> input(static_cast<size_t>(item.size));
    constexpr size_t kPiece = size_t{1} << 20;
    for (size_t at = 0; at < input.size(); at += kPiece) {
      if (Stopping()) return Error{"pack", item.shown, "interrupted"};
      const size_t n = std::min(kPiece, input.size() - at);
      QUARLEX_RETURN_IF_ERROR(file.ReadAt(static_cast<int64_t>(at),
                                          std::span(input.data() + at, n)));
    }
    return CompressEntry(input);
  }

  const PackPlan& plan_;
  FileServices& files_;
  const int64_t budget_;
  std::vector<size_t> order_;  // the files' item indices, in table order
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<std::vector<uint8_t>>>> slots_;
  size_t next_ = 0;  // into order_
  int64_t in_flight_ = 0;
  int64_t taken_cost_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};


// An error as the terminal may show it: its path escaped.
std::string Shown(const Error& error) {
  return Error{error.operation, ForTerminal(error.path), error.reason}
      .ToString();
}

// "1 file", "2 files".
std::string Counted(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

void PrintError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "quarlex-cli: pack: %s\n", message.c_str());
}

void PrintOmissions(std::FILE* err, const char* what,
                    const std::vector<PackOmission>& list) {
  for (const PackOmission& o : list) {
    std::fprintf(err, "quarlex-cli: pack: %s '%s': %s\n", what,
                 ForTerminal(o.shown).c_str(), o.reason.c_str());
  }
}

}  // namespace

CLI::App* AddPackCommand(CLI::App& app, PackCommandOptions& options) {
  CLI::App* pack = app.add_subcommand(
      "pack", "Build an archive from a directory tree");
  AddOperand(pack, "DIR", options.tree, "Directory to pack");
  AddOperand(pack, "ARCHIVE", options.archive,
             "Archive to write (replaced "
             "only once the new one is complete)");
  pack->add_option("--exclude", options.excludes,
                   "Leave out what matches PATTERN (shell-style: * ? [...]), "
                   "matched against the path relative to DIR and each of "
                   "its endings that starts at a component; a leading '/' "
                   "anchors it at DIR. May be repeated")
      ->option_text("PATTERN")
      ->allow_extra_args(false);
  pack->add_option("-j,--jobs", options.jobs,
                   "Threads that compress at once (default: one per core, "
                   "at most 8); the archive is the same with any number")
      ->option_text("N")
      ->check(CLI::Range(1, 256));
  pack->add_option("--codepage", options.code_page,
                   "Code page of the archive's names: a name such as "
                   "CP949 or UTF-8 (on Windows also a number such as 949)")
      ->capture_default_str();
  pack->add_flag("-v,--verbose", options.verbose,
                 "List each file as it is packed");
  pack->add_flag("-q,--quiet", options.quiet,
                 "Print nothing but errors and the files left out");
  pack->footer(
      "Links, named pipes, sockets and devices are left out and listed, and "
      "so are an FS.log at the top of DIR and ARCHIVE itself. A name without "
      "a form in the code page, or holding '\\', stops the command before "
      "anything is written, listed with the others.\n\n"
      "Examples:\n"
      "  quarlex-cli pack mod/ mod.grf      (mod/data/a.txt becomes data\\a.txt)\n"
      "  quarlex-cli pack --exclude '*.bak' --exclude /tmp mod/ mod.grf\n\n"
      "Exit status: 0 written, 1 not written, 2 bad usage, 130 interrupted, "
      "141 standard output was closed (nothing written).");
  return pack;
}

namespace {

// The status of a command whose standard output failed: 141 for a reader
// that went away, 1 for any other failure, told with the system's reason.
int OutputFailure(std::FILE* err, const std::string& consequence) {
  const int error = g_output_error.load();
  if (error == EPIPE) {
    PrintError(err, "standard output was closed" + consequence);
    return kExitOutputClosed;
  }
  PrintError(err, std::string("write to standard output: ") +
                      std::strerror(error) + consequence);
  return kExitFailed;
}

}  // namespace

int RunPackCommand(const PackCommandOptions& options, FileServices& files,
                   const PackConsole& console) {
  // From the start: a stop during the walk of a large tree is a stop too.
  InterruptScope interrupt;
  std::FILE* const err = console.err;
  if (!IsDirectoryPath(options.tree)) {
    PrintError(err, "'" + ForTerminal(options.tree) + "' is not a directory");
    return kExitUsage;
  }
  PackTreeOptions walk;
  walk.code_page = options.code_page;
  walk.excludes = options.excludes;
  if (PathExists(options.archive)) walk.archive = options.archive;
  walk.keep_going = [] { return !Stopping(); };
  auto planned = PlanTree(options.tree, walk);
  if (!planned.ok() && Stopping()) {
    if (!g_interrupted) {
      return OutputFailure(err, "; '" + ForTerminal(options.archive) + "' not written");
    }
    PrintError(err, "interrupted; '" + ForTerminal(options.archive) + "' not written");
    return kExitInterrupted;
  }
  if (!planned.ok()) {
    PrintError(err, Shown(planned.error()));
    return planned.error().operation == "open code page" ? kExitUsage
                                                         : kExitFailed;
  }
  PackPlan& plan = *planned;
  for (const PackOmission& o : CheckPlanLimits(plan)) plan.refused.push_back(o);
  PrintOmissions(err, "skipped", plan.skipped);
  PrintOmissions(err, "cannot pack", plan.refused);
  if (options.verbose) {
    for (const std::string& shown : plan.excluded) {
      PrintOut(console.out, "excluded " + ForTerminal(shown) + "\n");
    }
  }
  if (!plan.refused.empty()) {
    PrintError(err, fmt::format("{} cannot be packed as listed; '{}' not written",
                                plan.refused.size() == 1
                                    ? std::string("1 file or directory")
                                    : fmt::format("{} files or directories",
                                                  plan.refused.size()),
                                ForTerminal(options.archive)));
    return kExitFailed;
  }
  if (plan.items.empty()) {
    PrintError(err, "'" + ForTerminal(options.tree) +
                        "' holds nothing to pack; '" +
                        ForTerminal(options.archive) + "' not written");
    return kExitFailed;
  }

  if (Stopping()) {
    return g_interrupted ? (PrintError(err, "interrupted; '" +
                                                ForTerminal(options.archive) +
                                                "' not written"),
                            kExitInterrupted)
                         : OutputFailure(err, "; '" + ForTerminal(options.archive) +
                                                  "' not written");
  }
  auto staging = files.BeginStage(options.archive);
  if (!staging.ok()) {
    PrintError(err, Shown(staging.error()));
    return kExitFailed;
  }
  ArchiveLayout layout([&](std::span<const uint8_t> bytes) {
    return (*staging)->Append(bytes);
  });
  const int64_t file_count = std::count_if(
      plan.items.begin(), plan.items.end(),
      [](const PackItem& item) { return !item.directory; });
  Status status;
  {
    Progress progress(console, file_count, plan.file_bytes);
    Compressor compressor(plan, files,
                          options.jobs > 0 ? options.jobs : DefaultJobs(),
                          options.bytes_in_flight);
    for (size_t i = 0; i < plan.items.size() && status.ok(); ++i) {
      const PackItem& item = plan.items[i];
      if (Stopping()) {
        status = Error{"pack", options.archive, "interrupted"};
        break;
      }
      Result<std::vector<uint8_t>> encoded = std::vector<uint8_t>();
      if (!item.directory) {
        encoded = compressor.Take(i);
        if (!encoded.ok()) {
          status = encoded.error();
          break;
        }
      }
      status = item.directory
                   ? layout.AddEntry(item.name, kEntryDirectory)
                   : layout.AddEntry(item.name, kEntryFile, *encoded,
                                     static_cast<int32_t>(item.size));
      if (!status.ok()) {
        // The layout names the entry in the code page; the user knows the
        // file.
        status = Error{"pack", item.shown, status.error().reason};
        break;
      }
      if (item.directory) continue;
      if (options.verbose) {
        progress.Clear();
        PrintOut(console.out, ForTerminal(item.shown) + "\n");
      }
      progress.Advance(item.size, item.shown);
    }
  }
  if (status.ok()) status = layout.Finish();
  if (status.ok()) {
    auto staged = (*staging)->Finish();
    status = staged.ok() ? files.CommitStagedFile(*staged) : Status(staged.error());
  }
  staging->reset();  // unfinished, it removes what it wrote
  if (!status.ok()) {
    if (g_interrupted) {
      PrintError(err, "interrupted; '" + ForTerminal(options.archive) +
                          "' not written");
      return kExitInterrupted;
    }
    if (g_output_error.load() != 0) {
      return OutputFailure(err, "; '" + ForTerminal(options.archive) +
                                    "' not written");
    }
    PrintError(err, Shown(status.error()) + "; '" +
                        ForTerminal(options.archive) + "' not written");
    return kExitFailed;
  }
  if (!options.quiet) {
    const int64_t archive_bytes = layout.size();
    const std::string ratio =
        plan.file_bytes > 0
            ? fmt::format("{:.1f}%", 100.0 * static_cast<double>(archive_bytes) /
                                         static_cast<double>(plan.file_bytes))
            : "-";
    const int64_t directory_count =
        static_cast<int64_t>(plan.items.size()) - file_count;
    PrintOut(console.out,
             fmt::format("{}: {} ({}, {}), {} bytes in, {} bytes written ({} of "
                         "the input), {} skipped, {} excluded\n",
                         ForTerminal(options.archive),
                         Counted(static_cast<int64_t>(plan.items.size()), "entry",
                                 "entries"),
                         Counted(file_count, "file", "files"),
                         Counted(directory_count, "directory", "directories"),
                         plan.file_bytes, archive_bytes, ratio, plan.skipped.size(),
                         plan.excluded.size()));
  }
  // The archive is in place; the summary that could not be written is
  // still a failure the caller must hear of.
  if (g_output_error.load() != 0) return OutputFailure(err, "");
  return kExitOk;
}

}  // namespace quarlex
