#include "cli/pack_command.h"

#include <fmt/format.h>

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
#include "cli/user_paths.h"
#include "platform/system_info.h"
#include "cli/command_support.h"
#include "cli/pack_tree.h"
#include "cli/terminal_text.h"
#include "cli/terminal_window.h"
#include "platform/paths.h"

namespace quarlex {
namespace {

// `text` escaped for the terminal, '\\' included: pack's names come from the
// file system, where a '\\' is part of a name rather than a separator.
std::string ForTerminal(std::string_view text) {
  return EscapeForTerminal(text, Backslash::kEscape);
}

std::string Megabytes(int64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// The progress line on the terminal: percent of the bytes, files done of
// all, bytes done of all, the file last packed.
class Progress {
 public:
  Progress(const Console& console, bool quiet, int64_t files, int64_t bytes)
      : err_(console.err()),
        live_(console.ProgressWanted(quiet ? Verbosity::kQuiet : Verbosity::kNormal)),
        columns_(console.Columns()),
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
    const double fraction = bytes_total_ > 0 ? static_cast<double>(bytes_) / bytes_total_
                            : files_total_ > 0
                                ? static_cast<double>(files_) / files_total_
                                : 1.0;
    const std::string line = fmt::format(
        "{:3d}%  file {}/{}  {} of {}  {}", static_cast<int>(fraction * 100), files_,
        files_total_, Megabytes(bytes_), Megabytes(bytes_total_), ForTerminal(shown));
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
  Compressor(const PackPlan& plan, FileServices& files, const Console& console, int jobs,
             int64_t budget)
      : plan_(plan),
        files_(files),
        console_(console),
        budget_(budget),
        slots_(plan.items.size()) {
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
    if (console_.StopRequested()) return Error{"pack", item.shown, "interrupted"};
    const std::string& path = item.path;
    auto opened = files_.OpenIfRegularFile(path);
    if (!opened.ok()) return opened.error();
    if (!*opened) {
      return Error{"read", path, "no longer a regular file (changed while being packed)"};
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
      if (console_.StopRequested()) return Error{"pack", item.shown, "interrupted"};
      const size_t n = std::min(kPiece, input.size() - at);
      QUARLEX_RETURN_IF_ERROR(
          file.ReadAt(static_cast<int64_t>(at), std::span(input.data() + at, n)));
    }
    return CompressEntry(input);
  }

  const PackPlan& plan_;
  FileServices& files_;
  const Console& console_;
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

// "1 file", "2 files".
std::string Counted(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// An error as the terminal shows it: its path escaped.
std::string Shown(const Error& error) {
  return Error{error.operation, ForTerminal(error.path), error.reason}.ToString();
}

// `message` holds its names as ForTerminal shows them.
void PrintError(Console& console, const std::string& message) {
  console.Error("pack: " + message, TextIs::kShown);
}

void PrintOmissions(Console& console, const char* what,
                    const std::vector<PackOmission>& list) {
  for (const PackOmission& o : list) {
    PrintError(console,
               std::string(what) + " '" + ForTerminal(o.shown) + "': " + o.reason);
  }
}

// A line of standard output, sent at once: each line reaches a pipe as it
// happens, so that a reader that has gone is noticed before the archive is
// committed.
void PrintOut(Console& console, const std::string& line) {
  console.OutLine(line);
  console.Flush();
}

// The status of a command that stopped: 141 for a reader that went away, 1
// for output that failed otherwise (the console told its reason), 130 for
// a signal; each told with `consequence`.
int StopStatus(Console& console, const std::string& consequence) {
  if (console.OutputClosed()) {
    PrintError(console, "standard output was closed" +
                            (consequence.empty() ? "" : "; " + consequence));
    return kExitPipeClosed;
  }
  if (console.OutputFailed()) {
    if (!consequence.empty()) PrintError(console, consequence);
    return kExitFailed;
  }
  PrintError(console, "interrupted" + (consequence.empty() ? "" : "; " + consequence));
  return kExitStopped;
}

}  // namespace

int RunPackCommand(const PackCommandOptions& given, FileServices& files,
                   Console& console) {
  PackCommandOptions options = given;
  options.tree = NormalizeUserPath(std::move(options.tree));
  options.archive = NormalizeUserPath(std::move(options.archive));
  const std::string not_written = "'" + ForTerminal(options.archive) + "' not written";
  if (!IsDirectoryPath(options.tree)) {
    PrintError(console, "'" + ForTerminal(options.tree) + "' is not a directory");
    return kExitUsage;
  }
  PackTreeOptions walk;
  walk.code_page = options.code_page;
  walk.excludes = options.excludes;
  if (PathExists(options.archive)) walk.archive = options.archive;
  // A stop during the walk of a large tree is a stop too.
  walk.keep_going = [&console] { return !console.StopRequested(); };
  auto planned = PlanTree(options.tree, walk);
  if (!planned.ok() && console.StopRequested()) return StopStatus(console, not_written);
  if (!planned.ok()) {
    PrintError(console, Shown(planned.error()));
    return planned.error().operation == "open code page" ? kExitUsage : kExitFailed;
  }
  PackPlan& plan = *planned;
  for (const PackOmission& o : CheckPlanLimits(plan)) plan.refused.push_back(o);
  PrintOmissions(console, "skipped", plan.skipped);
  PrintOmissions(console, "cannot pack", plan.refused);
  if (options.verbose) {
    for (const std::string& shown : plan.excluded) {
      PrintOut(console, "excluded " + ForTerminal(shown));
    }
  }
  if (!plan.refused.empty()) {
    PrintError(console, fmt::format("{} cannot be packed as listed; {}",
                                    plan.refused.size() == 1
                                        ? std::string("1 file or directory")
                                        : fmt::format("{} files or directories",
                                                      plan.refused.size()),
                                    not_written));
    return kExitFailed;
  }
  if (plan.items.empty()) {
    PrintError(console, "'" + ForTerminal(options.tree) + "' holds nothing to pack; " +
                            not_written);
    return kExitFailed;
  }
  if (console.StopRequested()) return StopStatus(console, not_written);
  auto staging = files.BeginStage(options.archive);
  if (!staging.ok()) {
    PrintError(console, Shown(staging.error()));
    return kExitFailed;
  }
  ArchiveLayout layout(
      [&](std::span<const uint8_t> bytes) { return (*staging)->Append(bytes); });
  const int64_t file_count =
      std::count_if(plan.items.begin(), plan.items.end(),
                    [](const PackItem& item) { return !item.directory; });
  Status status;
  {
    Progress progress(console, options.quiet, file_count, plan.file_bytes);
    Compressor compressor(plan, files, console,
                          options.jobs > 0 ? options.jobs : DefaultJobs(),
                          options.bytes_in_flight);
    for (size_t i = 0; i < plan.items.size() && status.ok(); ++i) {
      const PackItem& item = plan.items[i];
      if (console.StopRequested()) {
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
      status = item.directory ? layout.AddEntry(item.name, kEntryDirectory)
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
        PrintOut(console, ForTerminal(item.shown));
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
    if (console.StopRequested()) return StopStatus(console, not_written);
    PrintError(console, Shown(status.error()) + "; " + not_written);
    return kExitFailed;
  }
  if (!options.quiet) {
    const int64_t archive_bytes = layout.size();
    const std::string ratio =
        plan.file_bytes > 0
            ? fmt::format("{:.1f}%", 100.0 * static_cast<double>(archive_bytes) /
                                         static_cast<double>(plan.file_bytes))
            : "-";
    const int64_t directory_count = static_cast<int64_t>(plan.items.size()) - file_count;
    PrintOut(
        console,
        fmt::format("{}: {} ({}, {}), {} bytes in, {} bytes written ({} of "
                    "the input), {} skipped, {} excluded",
                    ForTerminal(options.archive),
                    Counted(static_cast<int64_t>(plan.items.size()), "entry", "entries"),
                    Counted(file_count, "file", "files"),
                    Counted(directory_count, "directory", "directories"), plan.file_bytes,
                    archive_bytes, ratio, plan.skipped.size(), plan.excluded.size()));
  }
  // The archive is in place; the summary that could not be written is
  // still a failure the caller must hear of.
  if (console.OutputClosed() || console.OutputFailed()) return StopStatus(console, "");
  return kExitOk;
}

}  // namespace quarlex
