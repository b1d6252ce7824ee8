#include "cli/test_command.h"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include "archive/decompress.h"
#include "cli/command_support.h"
#include "cli/terminal_text.h"
#include "cli/terminal_window.h"
#include "platform/paths.h"
#include "platform/worker_thread.h"
#include "unpack/ordered_work.h"
#include "unpack/verify_archive.h"

namespace quarlex {
namespace {

// An archive opened, its table read, its names converted and the checks
// that need nothing from the archives before it made, ahead of its turn;
// the conversion watched apart, so that each archive's warnings are its
// own.
struct ReadAhead {
  Result<std::unique_ptr<ReadableFile>> file = Error{};
  Result<Table> table = Error{};
  TableChecks checks;
  std::unique_ptr<NameWarnings> warnings;
  // The next archive's turn to decode, given once this one's decodes have
  // all started; null where this one decodes nothing early.
  std::shared_ptr<DecodeTurn> next_turn;
  // The table's decodes, started once its entries are read (declared after
  // the table, so that they end before it goes); null on one thread.
  std::unique_ptr<EarlyDecodes> early;
};

// The most an archive's check decodes: without overlapping data an archive
// cannot decode to more than the scheme's largest ratio allows; only
// entries that share their data can pass it, and those are what the bound
// is for.
int64_t DecodeBound(const ReadableFile& archive, int64_t max_bytes) {
  return max_bytes > 0 ? max_bytes : MaxDecompressedSize(archive.Length()) + (1 << 20);
}

// Opens an archive, reads its table and starts its decodes once `turn` is
// given (at once where null). Where they cannot be started, the check
// decodes by itself.
ReadAhead OpenAndList(const std::string& path, FileServices& files,
                      std::unique_ptr<NameWarnings> warnings, int jobs, int64_t max_bytes,
                      std::shared_ptr<DecodeTurn> turn) {
  ReadAhead ahead;
  ahead.warnings = std::move(warnings);
  ahead.file = files.OpenForReading(path);
  if (ahead.file.ok()) ahead.table = ReadTableEntries(std::move(*ahead.file));
  if (!ahead.table.ok() || jobs <= 1) return ahead;
  Table& table = *ahead.table;
  try {
    ahead.next_turn = std::make_shared<DecodeTurn>();
    ahead.early = std::make_unique<EarlyDecodes>(*table.file, table.entries,
                                                 DecodeBound(*table.file, max_bytes),
                                                 jobs, std::move(turn), ahead.next_turn);
  } catch (const std::bad_alloc&) {
    ahead.next_turn.reset();  // the next archive need not wait
  }
  return ahead;
}

// An archive listed by OpenAndList with its names converted and checked,
// and the archive after it (if any) opened and listed meanwhile, on a
// thread of its own: reading the next table while this one's names are
// checked lets its decodes start as this one's end.
struct Prepared {
  ReadAhead ahead;
  std::optional<ReadAhead> next;
};

Prepared Prepare(
    ReadAhead listed, NameRules rules, int jobs,
    const std::function<std::future<ReadAhead>(std::shared_ptr<DecodeTurn> turn)>&
        list_next) {
  std::future<ReadAhead> next;
  if (list_next) next = list_next(listed.next_turn);
  if (listed.table.ok()) {
    Table& table = *listed.table;
    ConvertTableNames(table, *listed.warnings, jobs);
    listed.checks = CheckTable(table.entries, table.names, rules, jobs);
  }
  Prepared prepared{std::move(listed), std::nullopt};
  if (next.valid()) prepared.next = next.get();
  return prepared;
}

// Runs fn() on a thread of its own, or, where no thread can be started (a
// limit on threads or on memory), when its result is asked for: the work is
// the same either way, only later.
template <typename Fn>
std::future<std::invoke_result_t<Fn&>> RunAside(Fn fn) {
  auto shared = std::make_shared<Fn>(std::move(fn));
  try {
    return std::async(std::launch::async, [shared] { return (*shared)(); });
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, [shared] { return (*shared)(); });
  }
}

// Frees a table's entries and names on a thread of its own, so that the
// next archive's checks need not wait for tens of thousands of small
// blocks. Where no thread can be had they are freed here.
std::optional<WorkerThread> ReleaseAside(Table& table, int jobs) {
  auto release = [entries = std::move(table.entries), names = std::move(table.names),
                  jobs]() mutable {
    try {
      ReleaseOnThreads(entries, jobs);
      ReleaseOnThreads(names, jobs);
    } catch (...) {
      // What is left is freed with the closure.
    }
  };
  try {
    return WorkerThread(std::move(release));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

}  // namespace

int RunTestCommand(const TestCommandOptions& options, Console& console,
                   FileServices& files) {
  std::unique_ptr<Names> names = Names::Open(options.code_page, console);
  if (!names) return kExitUsage;
  const bool quiet = options.verbosity == Verbosity::kQuiet;
  int status = kExitOk;
  std::optional<ArchiveOperands> operands =
      ExpandArchiveOperands(options.archives, /*patterns=*/false, files, console);
  if (!operands) return kExitFailed;
  // The directories each target has from the archives before: a client's
  // later archives may put files in an earlier one's directories, as an
  // unpack of the same archives would.
  std::map<std::string, std::unordered_set<std::string>> made_directories;
  // Each archive is opened and its table read while the one before has its
  // names converted and checked, which is done on a thread of its own while
  // the one before that is checked; opening and reading are done one
  // archive at a time, and so are converting and checking, and what was
  // read is used, and told, in turn. Up to three tables are held at once.
  const std::vector<std::string>& archives = operands->archives;
  const NameRules rules = kHostNameRules;
  auto prepare = [&](size_t k, ReadAhead listed) {
    std::function<std::future<ReadAhead>(std::shared_ptr<DecodeTurn>)> list_next;
    if (k + 1 < archives.size()) {
      list_next = [&, k](std::shared_ptr<DecodeTurn> turn) {
        return RunAside(
            [&, k, turn = std::move(turn), warnings = names->NewWarnings()]() mutable {
              return OpenAndList(archives[k + 1], files, std::move(warnings),
                                 options.jobs, options.max_bytes, std::move(turn));
            });
      };
    }
    return RunAside([listed = std::move(listed), &options,
                     list_next = std::move(list_next)]() mutable {
      return Prepare(std::move(listed), kHostNameRules, options.jobs, list_next);
    });
  };
  std::future<Prepared> next;
  // The table before, being freed.
  std::optional<WorkerThread> releasing;
  if (!archives.empty()) {
    next = prepare(0, OpenAndList(archives[0], files, names->NewWarnings(), options.jobs,
                                  options.max_bytes, nullptr));
  }
  for (size_t k = 0; k < archives.size(); ++k) {
    const std::string& path = archives[k];
    if (console.StopRequested()) break;
    Prepared prepared = next.get();
    if (k + 1 < archives.size()) next = prepare(k + 1, std::move(*prepared.next));
    ReadAhead& ahead = prepared.ahead;
    const std::string shown = DisplayName(path);
    if (!ahead.file.ok()) {
      console.Error(ahead.file.error().ToString());
      status = kExitFailed;
      continue;
    }
    // The table is read once: its total lets the line show percent.
    if (!ahead.table.ok()) {
      console.Error(ahead.table.error().ToString());
      status = kExitFailed;
      continue;
    }
    Table& table = *ahead.table;
    const int64_t bound = DecodeBound(*table.file, options.max_bytes);
    TerminalWindow window("", console.err(), console.ProgressWanted(options.verbosity),
                          console.Columns());
    int64_t total = 0, done = 0;
    for (const ArchiveEntry& e : table.entries) {
      if (e.Kind == kEntryFile) total += e.Size;
    }
    // The status names the entry last checked; its text is made only for
    // a line that is drawn.
    const std::string* last_checked = nullptr;
    bool status_set = false;
    auto show_status = [&] {
      window.SetStatus(path + " : Testing " + DisplayName(*last_checked));
      window.SetBytes(done, total);
      status_set = true;
    };
    VerifyOptions verify;
    verify.rules = rules;
    verify.jobs = options.jobs;
    verify.made_directories =
        &made_directories[PathText(FilesystemPath(path).parent_path())];
    verify.max_decoded_bytes = bound;
    verify.early_decodes = ahead.early.get();
    verify.keep_going = [&] {
      if (last_checked != nullptr && window.RedrawDue()) show_status();
      return window.PumpEvents();
    };
    verify.on_checked = [&](int, const std::string& name, const ArchiveEntry& entry,
                            const Status& outcome) {
      if (entry.Kind == kEntryFile) done += entry.Size;
      last_checked = &name;
      // The first status starts the line's clock.
      if (!status_set) show_status();
      if (options.verbosity == Verbosity::kVerbose) {
        window.ClearLine();
        console.OutLine((outcome.ok() ? "ok   " : "BAD  ") + DisplayName(name));
      }
    };
    const VerifyReport report = VerifyArchive(*table.file, table.entries, table.names,
                                              verify, std::move(ahead.checks));
    ahead.early.reset();
    window.ClearLine();
    if (releasing) releasing->join();
    releasing = ReleaseAside(table, options.jobs);
    for (const EntryProblem& p : report.problems) {
      console.Error(path + ": entry " + std::to_string(p.index) + " '" + p.name +
                    "': " + p.error.ToString());
    }
    if (report.reached_bound) {
      console.Error(path + ": stopped before decoding more than " +
                    std::to_string(bound) + " bytes (" +
                    Plural(report.overlapping_entries, "entry shares", "entries share") +
                    " stored data; --max-bytes sets the bound)");
    }
    if (!report.ok()) status = kExitFailed;
    console.Flush();
    names->TellWarnings(path, *ahead.warnings, console);
    if (quiet) continue;
    std::string verdict;
    if (report.stopped) {
      verdict = "stopped";
    } else if (report.reached_bound) {
      verdict = "not checked to the end";
    } else if (report.ok()) {
      verdict = "ok, decodes cleanly; the format stores no checksums";
    } else {
      verdict = "BAD, " +
                Plural(static_cast<int64_t>(report.problems.size()), "entry", "entries") +
                " would fail to unpack";
    }
    console.OutLine(shown + ": " + verdict);
    std::string totals = "  " + Plural(report.entries, "entry", "entries") + ": " +
                         Plural(report.files, "file", "files") + " (" +
                         std::to_string(report.empty_files) + " empty), " +
                         Plural(report.directories, "directory", "directories") + "; " +
                         std::to_string(report.total_size) + " bytes in the files, " +
                         std::to_string(report.files_decoded) + " of " +
                         std::to_string(report.files - report.empty_files) + " decoded";
    if (report.overlapping_entries > 0) {
      totals += "; " +
                Plural(report.overlapping_entries, "entry shares", "entries share") +
                " stored data";
    }
    console.OutLine(totals);
  }
  console.Flush();
  return status;
}

}  // namespace quarlex
