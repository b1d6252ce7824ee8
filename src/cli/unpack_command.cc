#include "cli/unpack_command.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "cli/patterns.h"
#include "cli/terminal_text.h"
#include "cli/terminal_window.h"
#include "platform/paths.h"
#include "unpack/unpack_command.h"

namespace quarlex {
namespace {

struct UnpackTotals {
  int64_t files_matched = 0;
};

// Unpacks one PATH (a client directory or an archive). Its closing line
// ("Decoded ..., have fun") goes to `closings` rather than out, so that the
// command prints it only once nothing can fail any more.
int UnpackOne(const std::string& path, const UnpackCommandOptions& options,
              MemberSelector& selector, UnpackTotals& totals, Console& console,
              FileServices& files, Names& names, std::vector<std::string>& closings) {
  const bool quiet = options.verbosity == Verbosity::kQuiet;
  std::string text = path;
  // A directory named without its separator is still a client directory.
  const bool directory_mode = EndsWithSeparator(text) || IsDirectoryPath(text);
  if (directory_mode) text = AsDirectory(text);

  TerminalWindow window(text, console.err(), console.ProgressWanted(options.verbosity),
                        console.Columns());
  if (directory_mode) window.SetClientDirectory(text);
  UnpackContext context{&window, &files, &names.warnings(), {}};
  // The operands of one command line are one run: RunUnpackCommand below
  // ends it after the last.
  context.continues_run = true;
  context.options.jobs = options.jobs;
  context.options.skip_identical = options.skip_identical;
  context.options.write_log = !options.no_log;
  context.options.stop_requested = [&console] { return console.StopRequested(); };
  if (!options.directory.empty()) {
    context.options.output_directory = AsDirectory(UserPath(options.directory));
  }
  if (selector.HasPatterns()) {
    context.options.select = [&selector](std::string_view name) {
      return selector.Picks(name);
    };
  }
  // Files of the archive to write, and those written: with --skip-identical
  // the others were already there, identical, and were left alone.
  std::set<std::string> to_write, written_paths;
  context.options.on_table = [&](std::span<const ArchiveEntry> entries,
                                 std::span<const std::string> system_names) {
    names.warnings().NoteTable(entries, system_names);
    to_write.clear();
    written_paths.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (HasData(entries[i]) && selector.Selects(system_names[i])) {
        to_write.insert(system_names[i]);
      }
    }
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
    console.Warning(message);
  };
  if (options.verbosity == Verbosity::kVerbose) {
    context.options.on_file_written = [&](const std::string& written,
                                          const ArchiveEntry& entry) {
      window.ClearLine();
      console.OutLine(DisplayName(written));
      window.AddBytes(entry.Size);
      written_paths.insert(written);
    };
  } else {
    context.options.on_file_written = [&](const std::string& written,
                                          const ArchiveEntry& entry) {
      window.AddBytes(entry.Size);
      written_paths.insert(written);
    };
  }
  CommandResult result = RunUnpackCommand(context, [&](const ArchiveOutcome& outcome) {
    window.ArchiveDone();
    if (!quiet) console.OutLine(EscapeForTerminal(window.status()));
    if (options.skip_identical && outcome.status.ok() && !quiet &&
        to_write.size() > written_paths.size()) {
      const int64_t left = static_cast<int64_t>(to_write.size() - written_paths.size());
      console.OutLine(EscapeForTerminal(outcome.archive_name) + ": " +
                      Plural(left, "file", "files") +
                      " already identical, left as they were");
    }
    console.Flush();
    names.TellWarnings(outcome.archive_name, console);
    // A stop of the program's own making (its output failed) is told
    // once, at the end, not as the archive's error.
    if (!outcome.status.ok() && !console.OutputClosed() && !console.OutputFailed()) {
      console.Error(outcome.status.error().ToString());
    }
  });
  window.ClearLine();
  if (result.error) {
    // A probe that failed ends the command with that name's error text.
    if (!quiet) console.OutLine(EscapeForTerminal(window.status()));
    console.Error(result.error->ToString());
  }
  if (directory_mode && result.archives.empty() && !result.error) {
    console.Error(NoArchivesMessage(text));
    return kExitFailed;
  }
  if (!result.ok()) return kExitFailed;
  if (result.closing_status) closings.push_back(*result.closing_status);
  return kExitOk;
}

}  // namespace

int RunUnpackCommand(const UnpackCommandOptions& options, Console& console,
                     FileServices& files) {
  std::unique_ptr<Names> names = Names::Open(options.code_page, console);
  if (!names) return kExitUsage;
  // -C DIR is made when missing, as unzip -d and 7z -o do.
  if (!options.directory.empty() && !IsDirectoryPath(UserPath(options.directory))) {
    const std::string dir = AsDirectory(UserPath(options.directory));
    if (PathExists(dir.substr(0, dir.size() - 1))) {
      console.Error("-C " + options.directory + ": not a directory");
      return kExitUsage;
    }
    if (Status made = files.MakeDirectoryPath(dir); !made.ok()) {
      console.Error(made.error().ToString());
      return kExitFailed;
    }
  }
  std::vector<std::string> paths = {UserPath(options.operands[0])};
  std::vector<std::string> patterns;
  for (size_t i = 1; i < options.operands.size(); ++i) {
    if (LooksLikeArchive(options.operands[i])) {
      paths.push_back(UserPath(options.operands[i]));
    } else {
      patterns.push_back(options.operands[i]);
    }
  }
  MemberSelector selector(patterns, options.excludes, FoldCase());
  UnpackTotals totals;
  int status = kExitOk;
  const bool quiet = options.verbosity == Verbosity::kQuiet;
  // Each archive's closing line says it went well. With patterns it waits
  // for the end, where a pattern that matched nothing fails the command.
  std::vector<std::string> closings;
  auto print_closings = [&] {
    if (!quiet) {
      for (const std::string& closing : closings)
        console.OutLine(EscapeForTerminal(closing));
    }
    closings.clear();
  };
  // However the loop ends, the run's confinement of the file services ends
  // with it.
  struct EndRun {
    FileServices& files;
    ~EndRun() { (void)files.ConfineWritesBelow(""); }
  } end_run{files};
  for (const std::string& path : paths) {
    if (console.StopRequested()) break;
    status = UnpackOne(path, options, selector, totals, console, files, *names, closings);
    // Like the directory scan, a run of several archives stops at the first
    // that fails.
    if (status != kExitOk) break;
    if (!selector.HasPatterns()) print_closings();
  }
  if (status == kExitOk && selector.HasPatterns()) {
    const std::vector<std::string> unmatched = selector.Unmatched();
    if (unmatched.empty()) print_closings();
    for (const std::string& pattern : unmatched) {
      // Most likely an archive's name mistyped, not a pattern.
      const bool archive_like =
          !HasWildcard(pattern) && pattern.size() > 4 && FoldedEnd(pattern) == ".grf";
      console.Error("'" + pattern + "' matched no file in the archives" +
                    (archive_like ? " (and no archive of that name exists)" : ""));
      status = kExitFailed;
    }
    if (!quiet) {
      console.OutLine(Plural(totals.files_matched, "file", "files") + " matched");
    }
  }
  return status;
}

}  // namespace quarlex
