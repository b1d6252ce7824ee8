// quarlex-cli: the archives from a terminal. `unpack` does what typing PATH
// into the window's text box and pressing Unpack does; `list`, `test`,
// `cat`, `verify` and `pack` inspect, check and build archives.
//
// Exit status: 0 when everything went well, 1 when an archive failed or a
// check found a difference, 2 for bad usage, 130 when stopped by a signal
// (Ctrl-C, SIGTERM, SIGHUP), 141 when standard output was closed.
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "archive/decompress.h"
#include "cli/listing.h"
#include "cli/name_warnings.h"
#include "cli/operands.h"
#include "cli/pack_command.h"
#include "cli/patterns.h"
#include "cli/terminal_text.h"
#include "cli/terminal_window.h"
#include "cli/user_paths.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "unpack/unpack_command.h"
#include "unpack/verify_archive.h"
#include "unpack/verify_tree.h"

#ifndef QUARLEX_VERSION
#define QUARLEX_VERSION "unknown"
#endif

namespace quarlex {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 130;     // 128 + SIGINT, as shells report it
constexpr int kExitPipeClosed = 141;  // 128 + SIGPIPE

constexpr int kHelpWidth = 80;

enum class Verbosity { kQuiet, kNormal, kVerbose };

// Threads for unpacking: one per core the process may run on, but no more
// than a disk's queue and a file system's locks reward.
int DefaultJobs() { return std::clamp(UsableCpuCount(), 1, 8); }

struct Options {
  Verbosity verbosity = Verbosity::kNormal;
  std::string code_page = std::string(kDefaultCodePage);
  std::vector<std::string> paths;     // unpack: PATH [PATTERN|ARCHIVE...]
  std::vector<std::string> excludes;  // unpack --exclude
  std::string directory;              // unpack -C, verify DIR
  std::string target;                 // verify -C
  std::string archive;                // cat
  std::vector<std::string> archives;  // list, test
  std::vector<std::string> members;   // cat
  bool json = false;                  // list, verify
  bool human = false;                 // list -h
  int64_t max_bytes = 0;              // test
  int jobs = DefaultJobs();           // unpack, test, verify
  bool skip_identical = false;        // unpack
};

// --- Stopping -------------------------------------------------------------
//
// A signal or a closed standard output asks the run to stop: the next event
// point ends it on its failure path, so staged files are removed and no
// file is left half-written. A second Ctrl-C ends the program at once.

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t output_closed = 0;
volatile std::sig_atomic_t output_failed = 0;

extern "C" void OnStopSignal(int signal_number) {
  if (stop_signal != 0) {
    static const char kMessage[] = "\nquarlex-cli: stopped at once\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kExitStopped);
  }
  stop_signal = signal_number;
  TerminalWindow::RequestStop();
}

void InstallStopHandlers() {
#ifdef _WIN32
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  // Without SA_RESTART: a system call that blocks (an open, a read) returns
  // EINTR instead of swallowing the request.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
  // A closed pipe shows as a failed write (EPIPE), handled where it happens.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool StopRequested() { return TerminalWindow::StopRequested(); }

// The exit status once a command has run: a stop overrides its own.
int FinalStatus(int status) {
  if (output_closed) return kExitPipeClosed;
  if (output_failed) return kExitFailed;
  if (stop_signal != 0) return kExitStopped;
  return status;
}

void PrintError(const std::string& message) {
  std::fprintf(stderr, "quarlex-cli: %s\n", DisplayName(message).c_str());
}

// Tells what the name conversion of `archive` did that the user should know.
// The lines come displayed already: DisplayName again would turn the '\' of
// their escapes into '/'. (Escaping again changes nothing.)
void PrintNameWarnings(const std::string& archive, const Options& options,
                       NameWarnings& names) {
  for (const std::string& line :
       FormatNameWarnings(archive, options.code_page, names.TakeReport())) {
    std::fprintf(stderr, "quarlex-cli: %s\n", EscapeForTerminal(line).c_str());
  }
}

// Standard output, buffered here rather than by stdio so that a stop
// request ends a write that blocks: a signal interrupts the system call
// (returning EINTR, or the count written so far), and the loop below gives
// up instead of writing on. A terminal gets each piece at once; a pipe or a
// file in blocks.
constexpr size_t kOutBlock = 64 * 1024;
constexpr size_t kOutPiece = 16 * 1024;
std::string out_buffer;
bool out_is_terminal = false;

// After a stop only a terminal still gets output (the archive's final
// status line): a pipe's reader may never read again.
bool OutputOpen() {
  return !output_closed && !output_failed && (out_is_terminal || !StopRequested());
}

void WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (!OutputOpen()) return;
    // In pieces, so that a write blocked on a full pipe has moved nothing
    // and a signal interrupts it rather than cut it short.
    const auto n = ::write(STDOUT_FILENO, data.data(), std::min(data.size(), kOutPiece));
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // The reader went away (EPIPE), or the output cannot take more (a
      // full disk): the run stops rather than go on unseen.
      if (error == EPIPE) {
        output_closed = 1;
      } else {
        output_failed = 1;
        std::fprintf(stderr, "quarlex-cli: write to standard output: %s\n",
                     std::strerror(error));
      }
      TerminalWindow::RequestStop();
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void FlushOut() {
  if (!OutputOpen()) return;
  WriteAll(out_buffer);
  out_buffer.clear();
}

void Out(std::string_view text) {
  if (!OutputOpen()) return;
  out_buffer += text;
  if (out_is_terminal || out_buffer.size() >= kOutBlock) FlushOut();
}

void OutLine(std::string_view text) {
  Out(std::string(text) + "\n");
}

// Every path the user typed goes through here before it is used, so that
// the system's own spelling of a path has one home.
std::string UserPath(std::string path) { return NormalizeUserPath(std::move(path)); }

// Width of the terminal on stderr. One that does not tell (a pseudo-
// terminal given no size, a serial line) is taken to have 80 columns: a
// progress line longer than the terminal wraps, and "\r" then cannot erase
// it.
int TerminalColumns() {
#ifdef TIOCGWINSZ
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
#endif
  return 80;
}

// A live progress line needs a terminal that understands "\r\033[K"; one
// that says it is "dumb" gets none.
bool ProgressWanted(Verbosity verbosity) {
  if (verbosity == Verbosity::kQuiet || !::isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && IsPathSeparator(path.back(), kHostNameRules);
}

// The last four characters of `text`, in lower case.
std::string FoldedEnd(const std::string& text) {
  std::string end = text.substr(text.size() < 4 ? 0 : text.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return end;
}

bool LooksLikeArchive(const std::string& arg) {
  return arg.size() >= 4 && FoldedEnd(arg) == ".grf" && IsRegularFilePath(arg);
}

bool FoldCase() { return kHostNameRules == NameRules::kWindows; }

bool HasWildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

// --- unpack ---------------------------------------------------------------

struct UnpackTotals {
  int64_t files_matched = 0;
};

int UnpackOne(const std::string& path, const Options& options,
              MemberSelector& selector, UnpackTotals& totals,
              FileServices& files, NameWarnings& names) {
  const bool quiet = options.verbosity == Verbosity::kQuiet;
  std::string text = path;
  // A directory named without its separator is still a client directory.
  const bool directory_mode = EndsWithSeparator(text) || IsDirectoryPath(text);
  if (directory_mode && !EndsWithSeparator(text)) text += kHostSeparator;

  TerminalWindow window(text, stderr, ProgressWanted(options.verbosity),
                        TerminalColumns());
  UnpackContext context{&window, &files, &names, {}};
  context.options.jobs = options.jobs;
  context.options.skip_identical = options.skip_identical;
  if (!options.directory.empty()) {
    std::string dir = UserPath(options.directory);
    if (!EndsWithSeparator(dir)) dir += kHostSeparator;
    context.options.output_directory = dir;
  }
  if (selector.HasPatterns()) {
    context.options.select = [&selector](std::string_view name) {
      return selector.Picks(name);
    };
  }
  context.options.on_table = [&](std::span<const ArchiveEntry> entries,
                                 std::span<const std::string> system_names) {
    std::vector<int64_t> before{0};
    before.reserve(entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
      int64_t bytes = 0;
      const ArchiveEntry& e = entries[i];
      if (HasData(e) && selector.Selects(system_names[i])) {
        bytes = e.Size;
        ++totals.files_matched;
      }
      before.push_back(before.back() + bytes);
    }
    window.SetPlan(std::vector<std::string>(system_names.begin(), system_names.end()),
                   std::move(before));
  };
  context.options.on_warning = [&](const std::string& message) {
    window.ClearLine();
    PrintError("warning: " + message);
  };
  if (options.verbosity == Verbosity::kVerbose) {
    context.options.on_file_written = [&](const std::string& written,
                                          const ArchiveEntry& entry) {
      window.ClearLine();
      OutLine(DisplayName(written));
      window.AddBytes(entry.Size);
    };
  } else {
    context.options.on_file_written = [&](const std::string&,
                                          const ArchiveEntry& entry) {
      window.AddBytes(entry.Size);
    };
  }
  CommandResult result =
      RunUnpackCommand(context, [&](const ArchiveOutcome& outcome) {
        window.ArchiveDone();
        if (!quiet) OutLine(EscapeForTerminal(window.status()));
        FlushOut();
        PrintNameWarnings(outcome.archive_name, options, names);
        // A stop of the program's own making (its output failed) is told
        // once, at the end, not as the archive's error.
        if (!outcome.status.ok() && !output_closed && !output_failed) {
          PrintError(outcome.status.error().ToString());
        }
      });
  window.ClearLine();
  if (result.error) {
    // A probe that failed ends the command with that name's error text.
    if (!quiet) OutLine(EscapeForTerminal(window.status()));
    PrintError(result.error->ToString());
  }
  if (directory_mode && result.archives.empty() && !result.error) {
    PrintError("no data.grf or numbered archives in " + text);
    return kExitFailed;
  }
  if (!result.ok()) return kExitFailed;
  if (result.closing_status && !quiet) {
    OutLine(EscapeForTerminal(*result.closing_status));
  }
  return kExitOk;
}

int RunUnpack(const Options& options, FileServices& files,
              NameWarnings& names) {
  // PATH, then more archives (existing files named *.grf) or patterns.
  std::vector<std::string> paths = {UserPath(options.paths[0])};
  std::vector<std::string> patterns;
  for (size_t i = 1; i < options.paths.size(); ++i) {
    if (LooksLikeArchive(options.paths[i])) {
      paths.push_back(UserPath(options.paths[i]));
    } else {
      patterns.push_back(options.paths[i]);
    }
  }
  MemberSelector selector(patterns, options.excludes, FoldCase());
  UnpackTotals totals;
  int status = kExitOk;
  for (const std::string& path : paths) {
    if (StopRequested()) break;
    status = UnpackOne(path, options, selector, totals, files, names);
    // Like the directory scan, a run of several archives stops at the first
    // that fails.
    if (status != kExitOk) break;
  }
  if (status == kExitOk && selector.HasPatterns()) {
    for (const std::string& pattern : selector.Unmatched()) {
      // Most likely an archive's name mistyped, not a pattern.
      const bool archive_like = !HasWildcard(pattern) && pattern.size() > 4 &&
                                FoldedEnd(pattern) == ".grf";
      PrintError("'" + pattern + "' matched no file in the archives" +
                 (archive_like ? " (and no archive of that name exists)" : ""));
      status = kExitFailed;
    }
    if (options.verbosity != Verbosity::kQuiet) {
      OutLine(std::to_string(totals.files_matched) + " file" +
              (totals.files_matched == 1 ? "" : "s") + " matched");
    }
  }
  return status;
}

// --- Reading tables -------------------------------------------------------

struct Table {
  std::unique_ptr<ReadableFile> file;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> names;
};

Result<Table> ReadTable(const std::string& path, FileServices& files,
                        NameWarnings& names) {
  auto file = files.OpenForReading(path);
  if (!file.ok()) return file.error();
  Table table;
  table.file = std::move(*file);
  auto entries = ReadArchiveDirectory(
      *table.file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  if (!entries.ok()) return entries.error();
  table.entries = std::move(*entries);
  for (const ArchiveEntry& e : table.entries) {
    table.names.push_back(names.ToSystem(e.Name));
  }
  return table;
}

// --- list -----------------------------------------------------------------

int RunList(const Options& options, FileServices& files, NameWarnings& names) {
  int status = kExitOk;
  std::vector<std::string> json;
  bool first = true;
  for (const std::string& given : options.archives) {
    if (StopRequested()) break;
    const std::string path = UserPath(given);
    auto table = ReadTable(path, files, names);
    if (!table.ok()) {
      PrintError(table.error().ToString());
      status = kExitFailed;
      continue;
    }
    if (options.json) {
      json.push_back(FormatListingJson(table->entries, table->names, path));
      continue;
    }
    if (options.archives.size() > 1) {
      if (!first) Out("\n");
      OutLine(DisplayName(path) + ":");
    }
    first = false;
    Out(FormatListing(table->entries, table->names, {.human = options.human}));
    FlushOut();
    PrintNameWarnings(path, options, names);
  }
  if (options.json) Out(JoinListingJson(json));
  FlushOut();
  return status;
}

// --- test -----------------------------------------------------------------

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int RunTest(const Options& options, FileServices& files, NameWarnings& names) {
  const bool quiet = options.verbosity == Verbosity::kQuiet;
  int status = kExitOk;
  for (const std::string& given : options.archives) {
    if (StopRequested()) break;
    const std::string path = UserPath(given);
    const std::string shown = DisplayName(path);
    auto file = files.OpenForReading(path);
    if (!file.ok()) {
      PrintError(file.error().ToString());
      status = kExitFailed;
      continue;
    }
    // Without overlapping data an archive cannot decode to more than the
    // scheme's largest ratio allows; only entries that share their data can
    // pass it, and those are what the bound is for.
    const int64_t bound = options.max_bytes > 0
                              ? options.max_bytes
                              : MaxDecompressedSize((*file)->Length()) + (1 << 20);
    TerminalWindow window("", stderr, ProgressWanted(options.verbosity),
                          TerminalColumns());
    int64_t total = 0, done = 0;
    VerifyOptions verify;
    verify.jobs = options.jobs;
    verify.max_decoded_bytes = bound;
    verify.keep_going = [&] { return window.PumpEvents(); };
    verify.on_checked = [&](int, const std::string& name, const ArchiveEntry& entry,
                            const Status& outcome) {
      if (entry.Kind == kEntryFile) done += entry.Size;
      window.SetStatus(path + " : Testing " + DisplayName(name));
      window.SetBytes(done, total);
      if (options.verbosity == Verbosity::kVerbose) {
        window.ClearLine();
        OutLine((outcome.ok() ? "ok   " : "BAD  ") + DisplayName(name));
      }
    };
    // The total is the table's; read it first so the line can show percent.
    if (auto table = ReadTable(path, files, names); table.ok()) {
      for (const ArchiveEntry& e : table->entries) {
        if (e.Kind == kEntryFile) total += e.Size;
      }
    }
    auto report = VerifyArchive(**file, &names, verify);
    window.ClearLine();
    if (!report.ok()) {
      PrintError(report.error().ToString());
      status = kExitFailed;
      continue;
    }
    for (const EntryProblem& p : report->problems) {
      std::fprintf(stderr, "quarlex-cli: %s: entry %d '%s': %s\n", shown.c_str(),
                   p.index, DisplayName(p.name).c_str(),
                   DisplayName(p.error.ToString()).c_str());
    }
    if (report->reached_bound) {
      PrintError(path + ": stopped before decoding more than " +
                 std::to_string(bound) + " bytes (" +
                 Plural(report->overlapping_entries, "entry shares", "entries share") +
                 " stored data; --max-bytes sets the bound)");
    }
    if (!report->ok()) status = kExitFailed;
    FlushOut();
    PrintNameWarnings(path, options, names);
    if (quiet) continue;
    std::string verdict;
    if (report->stopped) {
      verdict = "stopped";
    } else if (report->reached_bound) {
      verdict = "not checked to the end";
    } else if (report->ok()) {
      verdict = "ok, decodes cleanly; the format stores no checksums";
    } else {
      verdict = "BAD, " + Plural(static_cast<int64_t>(report->problems.size()),
                                 "entry", "entries") +
                " would fail to unpack";
    }
    OutLine(shown + ": " + verdict);
    std::string totals =
        "  " + Plural(report->entries, "entry", "entries") + ": " +
        Plural(report->files, "file", "files") + " (" +
        std::to_string(report->empty_files) + " empty), " +
        Plural(report->directories, "directory", "directories") + "; " +
        std::to_string(report->total_size) + " bytes in the files, " +
        std::to_string(report->files_decoded) + " of " +
        std::to_string(report->files - report->empty_files) + " decoded";
    if (report->overlapping_entries > 0) {
      totals += "; " + Plural(report->overlapping_entries, "entry shares",
                              "entries share") +
                " stored data";
    }
    OutLine(totals);
  }
  FlushOut();
  return status;
}

// --- cat ------------------------------------------------------------------

int RunCat(const Options& options, FileServices& files, NameWarnings& names) {
#ifdef _WIN32
  _setmode(STDOUT_FILENO, _O_BINARY);  // the bytes as stored, no CR added
#endif
  const std::string path = UserPath(options.archive);
  auto table = ReadTable(path, files, names);
  if (!table.ok()) {
    PrintError(table.error().ToString());
    return kExitFailed;
  }
  int status = kExitOk;
  for (const std::string& member : options.members) {
    // A plain name gives the entry an unpack leaves at that path: the last
    // one of that name. A pattern gives every match, in table order.
    std::vector<size_t> picked;
    for (size_t i = 0; i < table->entries.size(); ++i) {
      if (table->entries[i].Kind != kEntryFile) continue;
      if (MatchPattern(member, table->names[i], FoldCase())) picked.push_back(i);
    }
    if (!HasWildcard(member) && picked.size() > 1) picked.erase(picked.begin(), picked.end() - 1);
    if (picked.empty()) {
      const bool names_directory = std::any_of(
          table->entries.begin(), table->entries.end(), [&](const ArchiveEntry& e) {
            const size_t i = static_cast<size_t>(&e - table->entries.data());
            return e.Kind == kEntryDirectory &&
                   MatchPattern(member, table->names[i], FoldCase());
          });
      PrintError(path + (names_directory ? ": '" + member + "' is a directory entry, not a file"
                                         : ": no file entry '" + member + "'"));
      status = kExitFailed;
      continue;
    }
    for (size_t i : picked) {
      if (StopRequested()) return status;
      const ArchiveEntry& e = table->entries[i];
      if (!HasData(e)) continue;
      Status s = StreamEntry(*table->file, e, [](std::span<const uint8_t> piece) {
        Out(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        if (StopRequested()) return Status(Error{"write", "standard output", "stopped"});
        return Status::Ok();
      });
      if (StopRequested()) return status;
      if (!s.ok()) {
        PrintError(path + ": entry '" + table->names[i] + "': " + s.error().ToString());
        status = kExitFailed;
      }
    }
  }
  FlushOut();
  return status;
}

// --- verify ---------------------------------------------------------------

const char* DifferenceWord(TreeDifference::Kind kind) {
  switch (kind) {
    case TreeDifference::Kind::kMissing: return "missing";
    case TreeDifference::Kind::kDifferent: return "differs";
    case TreeDifference::Kind::kUnchecked: return "unchecked";
  }
  return "?";
}

int RunVerify(const Options& options, FileServices& files, NameWarnings& names) {
  if (PathExists(UserPath(options.directory)) &&
      !IsDirectoryPath(UserPath(options.directory))) {
    PrintError("'" + options.directory +
               "' is not a directory: verify compares a client directory with "
               "its archives (test checks an archive alone)");
    return kExitFailed;
  }
  std::string dir = UserPath(options.directory);
  if (!EndsWithSeparator(dir)) dir += kHostSeparator;
  TerminalWindow window("", stderr, !options.json && ProgressWanted(options.verbosity),
                        TerminalColumns());
  VerifyTreeOptions verify;
  verify.jobs = options.jobs;
  if (!options.target.empty()) {
    std::string target = UserPath(options.target);
    if (!EndsWithSeparator(target)) target += kHostSeparator;
    verify.target_directory = target;
  }
  verify.keep_going = [&] { return window.PumpEvents(); };
  verify.on_file = [&](const std::string& archive, const std::string& name,
                       int64_t done, int64_t total) {
    window.SetStatus(archive + " : Comparing " + DisplayName(name));
    window.SetBytes(done, total);
  };
  auto report = VerifyTree(dir, files, &names, verify);
  window.ClearLine();
  if (!report.ok()) {
    PrintError(report.error().ToString());
    return kExitFailed;
  }
  if (report->stopped) return kExitStopped;
  if (report->archives.empty()) {
    PrintError("no data.grf or numbered archives in " + dir);
    return kExitFailed;
  }
  if (options.json) {
    nlohmann::ordered_json differences = nlohmann::ordered_json::array();
    for (const TreeDifference& d : report->differences) {
      differences.push_back({{"status", DifferenceWord(d.kind)},
                             {"archive", d.archive},
                             {"name", WithHostSeparators(d.name)},
                             {"path", d.path},
                             {"detail", d.detail}});
    }
    nlohmann::ordered_json out = {{"directory", dir},
                                  {"archives", report->archives},
                                  {"files_checked", report->files_checked},
                                  {"differences", differences}};
    OutLine(out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    int missing = 0, different = 0, unchecked = 0;
    for (const TreeDifference& d : report->differences) {
      std::string line = std::string(DifferenceWord(d.kind)) + "  " +
                         DisplayName(d.path.empty() ? d.archive + ": " + d.name : d.path);
      if (!d.detail.empty()) line += " (" + DisplayName(d.detail) + ")";
      if (options.verbosity != Verbosity::kQuiet) OutLine(line);
      (d.kind == TreeDifference::Kind::kMissing     ? missing
       : d.kind == TreeDifference::Kind::kDifferent ? different
                                                    : unchecked)++;
    }
    if (options.verbosity != Verbosity::kQuiet) {
      std::string summary = Plural(report->files_checked, "file", "files") +
                            " checked against " +
                            Plural(static_cast<int64_t>(report->archives.size()),
                                   "archive", "archives") +
                            ": " + std::to_string(missing) + " missing, " +
                            std::to_string(different) + " different";
      if (unchecked > 0) summary += ", " + std::to_string(unchecked) + " unchecked";
      OutLine(summary);
    }
  }
  FlushOut();
  return report->ok() ? kExitOk : kExitFailed;
}

// --- Help -----------------------------------------------------------------

// `text` broken into lines of at most `width` columns (counting bytes, as
// the help is ASCII), each after `indent` spaces but the first; existing
// line breaks are kept.
std::string Wrap(const std::string& text, size_t width, size_t indent,
                 size_t first_used = 0) {
  std::string out;
  size_t used = first_used;
  size_t line_begin = 0;
  while (line_begin <= text.size()) {
    size_t line_end = text.find('\n', line_begin);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_begin, line_end - line_begin);
    // Keep a line's own leading spaces (examples are indented).
    size_t lead = line.find_first_not_of(' ');
    if (lead == std::string::npos) lead = line.size();
    std::string prefix = line.substr(0, lead);
    size_t at = lead;
    bool first_word = true;
    out += prefix;
    used += prefix.size();
    while (at < line.size()) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      const std::string word = line.substr(at, end - at);
      if (!first_word && used + 1 + word.size() > width) {
        out += "\n" + std::string(indent, ' ') + prefix;
        used = indent + prefix.size();
      } else if (!first_word) {
        out += ' ';
        ++used;
      }
      out += word;
      used += word.size();
      first_word = false;
      at = end + 1;
    }
    if (line_end >= text.size()) break;
    out += "\n" + std::string(indent, ' ');
    used = indent;
    line_begin = line_end + 1;
  }
  return out;
}

// CLI11's layout with every description wrapped to fit kHelpWidth.
class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter() { column_width(28); }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    std::string name = "  " + make_option_name(opt, is_positional) +
                       make_option_opts(opt);
    const std::string desc = make_option_desc(opt);
    const size_t column = get_column_width();
    std::string out = name;
    if (name.size() + 1 > column) {
      out += "\n" + std::string(column, ' ');
    } else {
      out += std::string(column - name.size(), ' ');
    }
    return out + Wrap(desc, kHelpWidth, column, column) + "\n";
  }

  std::string make_description(const CLI::App* app) const override {
    std::string desc = app->get_description();
    if (desc.empty()) return "";
    return Wrap(desc, kHelpWidth, 0) + "\n";
  }

  std::string make_footer(const CLI::App* app) const override {
    std::string footer = app->get_footer();
    if (footer.empty()) return "";
    return Wrap(footer, kHelpWidth, 0) + "\n";
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    std::string name = "  " + sub->get_display_name(true);
    const size_t column = get_column_width();
    std::string out = name;
    if (name.size() + 1 > column) {
      out += "\n" + std::string(column, ' ');
    } else {
      out += std::string(column - name.size(), ' ');
    }
    return out + Wrap(sub->get_description(), kHelpWidth, column, column) + "\n";
  }
};

constexpr char kMainFooter[] =
    "Examples:\n"
    "  quarlex-cli unpack ~/games/client/\n"
    "  quarlex-cli unpack -C /tmp/out data.grf 'data/*.gat' --exclude '*.bmp'\n"
    "  quarlex-cli list -h data.grf edata000.grf\n"
    "  quarlex-cli test *.grf\n"
    "  quarlex-cli cat data.grf data/clientinfo.xml > clientinfo.xml\n"
    "  quarlex-cli verify ~/games/client/\n"
    "\n"
    "Exit status: 0 success; 1 an archive failed, a check found a problem or "
    "a pattern matched nothing; 2 bad usage; 130 stopped by Ctrl-C, SIGTERM "
    "or SIGHUP (files being written are removed); 141 standard output was "
    "closed.\n"
    "\n"
    "'quarlex-cli COMMAND --help' lists a command's options.";

// The subcommand names and aliases CLI11 knows, for naming an unknown one.
bool IsKnownCommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(name)) return true;
  }
  return false;
}

// Edits (insertions, deletions, substitutions) between two short words.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command a mistyped one most likely meant, or "" when none is close.
std::string NearestCommand(const CLI::App& app, const std::string& typed) {
  std::string best;
  size_t best_distance = 3;  // at most two edits away
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    const size_t d = EditDistance(typed, sub->get_name());
    if (d < best_distance) {
      best_distance = d;
      best = sub->get_name();
    }
  }
  return best;
}

// -v and -q of `command`.
void AddVerbosity(Options& options, CLI::App* command, const char* verbose_help) {
  command->add_flag_callback(
      "-v,--verbose", [&options] { options.verbosity = Verbosity::kVerbose; },
      verbose_help);
  command->add_flag_callback(
      "-q,--quiet", [&options] { options.verbosity = Verbosity::kQuiet; },
      "Print nothing but errors");
}

void AddCodePage(Options& options, CLI::App* command) {
  command
      ->add_option("--codepage", options.code_page,
                   "Code page of the archives' names: a name such as "
                   "CP949 or UTF-8 (on Windows also a number such as 949)")
      ->capture_default_str();
}

// The check of a -C DIR: a directory that does not exist is bad usage,
// found before anything runs.
CLI::Validator ExistingDirectory() {
  return CLI::Validator(
      [](const std::string& dir) -> std::string {
        return IsDirectoryPath(UserPath(dir)) ? std::string()
                                              : "Directory does not exist: " + dir;
      },
      "DIR");
}

// -j/--jobs: `what` the threads do; the result is the same with any number.
void AddJobs(Options& options, CLI::App* command, const std::string& what) {
  command
      ->add_option("-j,--jobs", options.jobs,
                   what + "; the result is the same with any number (default: "
                          "the CPUs this process may use, at most 8)")
      ->option_text("N")
      ->check(CLI::Range(1, 256));
}

// unpack (x): a client directory or archives, picked by patterns.
CLI::App* AddUnpackCommand(CLI::App& app, Options& options) {
  CLI::App* unpack = app.add_subcommand(
      "unpack",
      "Unpack a client directory (data.grf, then edata/jdata/gdata 000 to "
      "899) or the archives named");
  unpack->alias("x");
  AddOperand(unpack, "PATH", options.paths,
             "A client directory, or an archive; then more archives "
             "(existing files named *.grf) or shell patterns picking "
             "the files to write, matched against entry names with "
             "either separator ('data/*.gat'); a pattern naming a "
             "directory picks what lies under it");
  unpack
      ->add_option("--exclude", options.excludes,
                   "Leave out the files this pattern matches; a pattern "
                   "without a separator matches any component (repeatable)")
      ->option_text("PATTERN");
  unpack
      ->add_option("-C,--directory", options.directory,
                   "Write FS.log, directories and files under DIR instead")
      ->option_text("DIR")
      ->check(ExistingDirectory());
  AddJobs(options, unpack, "Threads that decode and write at once");
  unpack->add_flag("--skip-identical", options.skip_identical,
                   "Leave files whose content already equals the archive's as "
                   "they are (compared by size, then bytes)");
  AddCodePage(options, unpack);
  AddVerbosity(options, unpack, "List each file as it is written");
  unpack->footer(
      "FS.log always receives each archive's whole table. With patterns, "
      "the last line counts the files matched, and a pattern that matches "
      "nothing fails the command.");
  return unpack;
}

// list (l): the tables, as text or JSON.
CLI::App* AddListCommand(CLI::App& app, Options& options) {
  CLI::App* list = app.add_subcommand(
      "list", "List archives' tables: kind, size, compressed size and name");
  list->alias("l");
  list->set_help_flag("--help", "Print this help message and exit");
  AddOperand(list, "ARCHIVE", options.archives, "Archives to list");
  list->add_flag("-h,--human-readable", options.human,
                 "Sizes in K, M and G (powers of 1024)");
  list->add_flag("--json", options.json,
                 "Print one JSON array of every entry of every archive");
  AddCodePage(options, list);
  return list;
}

// test (t): decode everything in memory, write nothing.
CLI::App* AddTestCommand(CLI::App& app, Options& options) {
  CLI::App* test = app.add_subcommand(
      "test",
      "Decode every file of the archives in memory and check every name as "
      "unpack would; write nothing. The format stores no checksums: a clean "
      "test proves that each file decodes to exactly its size, not that its "
      "bytes are the ones packed");
  test->alias("t");
  AddOperand(test, "ARCHIVE", options.archives, "Archives to check");
  test->add_option("--max-bytes", options.max_bytes,
                   "Stop after decoding this many bytes (suffixes K, M, G); "
                   "by default 8 times the archive's size, which only "
                   "entries sharing stored data can pass")
      ->transform(CLI::AsSizeValue(false))
      ->option_text("SIZE");
  AddJobs(options, test, "Threads that decode at once");
  AddCodePage(options, test);
  AddVerbosity(options, test, "List each entry as it is checked");
  return test;
}

// cat: entries' bytes to standard output.
CLI::App* AddCatCommand(CLI::App& app, Options& options) {
  CLI::App* cat = app.add_subcommand(
      "cat", "Write the decoded bytes of the named files to standard output");
  AddOperand(cat, "ARCHIVE", options.archive, "Archive to read");
  AddOperand(cat, "NAME", options.members,
             "Entry names, with either separator; a shell pattern gives "
             "every file it matches, in table order");
  AddCodePage(options, cat);
  return cat;
}

// verify: an unpacked directory against its archives.
CLI::App* AddVerifyCommand(CLI::App& app, Options& options) {
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Compare an unpacked client directory with its archives (found as "
      "unpack finds them) and list the files that are missing or differ");
  AddOperand(verify, "DIR", options.directory, "Client directory");
  verify
      ->add_option("-C,--directory", options.target,
                   "Compare the files under DIR, where unpack -C wrote them")
      ->option_text("DIR")
      ->check(ExistingDirectory());
  verify->add_flag("--json", options.json, "Print the result as a JSON object");
  AddJobs(options, verify, "Threads that compare at once");
  AddCodePage(options, verify);
  verify->add_flag_callback(
      "-q,--quiet", [&options] { options.verbosity = Verbosity::kQuiet; },
      "Print nothing but errors; the exit status tells");
  return verify;
}

// The commands of the command line; after parsing, the one given says so
// (parsed()).
struct Commands {
  CLI::App* unpack;
  CLI::App* list;
  CLI::App* test;
  CLI::App* cat;
  CLI::App* verify;
  CLI::App* pack;
};

// The program's options, help and commands; parsing fills `options`, or
// `pack_options` for pack.
Commands DefineCommandLine(CLI::App& app, Options& options,
                           PackCommandOptions& pack_options) {
  app.formatter(std::make_shared<WrappingFormatter>());
  app.set_version_flag("-V,--version", "quarlex-cli " QUARLEX_VERSION);
  app.require_subcommand(1);
  app.footer(kMainFooter);
  // A usage error in the program's own voice, naming the help to read.
  app.failure_message([](const CLI::App* root, const CLI::Error& e) {
    std::string help = "quarlex-cli";
    for (const CLI::App* sub : root->get_subcommands()) help += " " + sub->get_name();
    return "quarlex-cli: " + std::string(e.what()) + " ('" + help +
           " --help' lists the options)\n";
  });
  Commands commands;
  commands.unpack = AddUnpackCommand(app, options);
  commands.list = AddListCommand(app, options);
  commands.test = AddTestCommand(app, options);
  commands.cat = AddCatCommand(app, options);
  commands.verify = AddVerifyCommand(app, options);
  commands.pack = AddPackCommand(app, pack_options);
  return commands;
}

// Parses the command line; the exit status when the program ends here
// (help, version, bad usage), nullopt when a command is to run.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  // An unknown command is named, rather than reported as an unexpected
  // argument.
  if (argc > 1 && argv[1][0] != '-' && !IsKnownCommand(app, argv[1])) {
    const std::string nearest = NearestCommand(app, argv[1]);
    PrintError(std::string("unknown command '") + argv[1] + "'" +
               (nearest.empty() ? "" : "; did you mean '" + nearest + "'?") +
               " (quarlex-cli --help lists the commands)");
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every real parse error is bad usage.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  return std::nullopt;
}

// pack takes its own options, code page included, and its own signals.
int RunPack(PackCommandOptions& pack_options) {
  pack_options.tree = UserPath(std::move(pack_options.tree));
  pack_options.archive = UserPath(std::move(pack_options.archive));
  return RunPackCommand(pack_options, *NewDefaultFileServices());
}

// Runs the command that was parsed, other than pack, to its status.
int RunCommand(const Commands& commands, const Options& options,
               FileServices& files, NameWarnings& names) {
  if (commands.unpack->parsed()) return RunUnpack(options, files, names);
  if (commands.list->parsed()) return RunList(options, files, names);
  if (commands.cat->parsed()) return RunCat(options, files, names);
  if (commands.verify->parsed()) return RunVerify(options, files, names);
  return RunTest(options, files, names);
}

// The exit status once the command has ended, told when the user did not
// ask for it: a stop by a signal ends the program here.
int Finish(int status, const Commands& commands) {
  FlushOut();
  status = FinalStatus(status);
  if (status == kExitStopped) {
    PrintError(stop_signal == SIGINT ? "stopped by Ctrl-C" : "stopped by a signal");
    std::fflush(stderr);
    ::_exit(status);
  }
  if (status == kExitPipeClosed && !commands.list->parsed() &&
      !commands.cat->parsed()) {
    PrintError("standard output was closed; stopped");
  }
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
  Options options;
  PackCommandOptions pack_options;
  CLI::App app{"Unpacks, lists, checks and builds .grf game data archives.",
               "quarlex-cli"};
  const Commands commands = DefineCommandLine(app, options, pack_options);
  if (std::optional<int> status = ParseCommandLine(app, argc, argv)) return *status;
  if (commands.pack->parsed()) return RunPack(pack_options);

  auto converter = NewNameConverter(options.code_page);
  if (!converter.ok()) {
    PrintError(converter.error().ToString());
    return kExitUsage;
  }
  NameWarnings names(**converter);
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  out_is_terminal = ::isatty(STDOUT_FILENO);
  InstallStopHandlers();
  return Finish(RunCommand(commands, options, *files, names), commands);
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
    std::fprintf(stderr, "quarlex-cli: %s\n",
                 arguments.error().ToString().c_str());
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
