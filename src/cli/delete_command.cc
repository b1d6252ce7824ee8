/*
 * Registers the delete subcommand and carries it out. A run converts each entry name from the
 * chosen code page, marks the entries the patterns pick, and hands the marks to RunArchiveUpdate,
 * whose status becomes the command's. The checks come before that call and in this order: the code
 * page, the opening of the archive, then patterns without a match. Marks and entries are paired by
 * index, so the entry list must keep its order in between.
 */
#include "cli/delete_command.h"

#include <utility>

#include "archive/archive_update.h"
#include "cli/operands.h"
#include "cli/patterns.h"
#include "cli/terminal_text.h"
#include "cli/user_paths.h"
#include "unpack/entry_names.h"

namespace quarlex {
namespace {

constexpr char kCommand[] = "delete";

std::string ForTerminal(std::string_view text) { return PathForTerminal(text); }

}  // namespace

CLI::App* AddDeleteCommand(CLI::App& app, DeleteCommandOptions& options) {
  CLI::App* del = app.add_subcommand("delete", "Take entries out of an archive");
  AddOperand(del, "ARCHIVE", options.archive,
             "Archive to change (replaced only once the new one is complete)");
  AddOperand(del, "PATTERN", options.patterns,
             "Entries to take out: shell patterns (* ? [...]) as unpack takes "
             "them; a directory takes what lies under it too");
  del->add_option("--codepage", options.code_page,
                  "Code page of the archive's names: a name such as CP949 or "
                  "UTF-8 (on Windows also a number such as 949)")
      ->capture_default_str();
  // Kept so that --quiet can exclude it: CLI11 then rejects a command line that gives both flags.
  CLI::Option* verbose =
      del->add_flag("-v,--verbose", options.verbose, "List each entry taken out");
  del->add_flag("-q,--quiet", options.quiet, "Print nothing but errors")
      ->excludes(verbose);
  del->footer(
      "A pattern that matches no entry fails the command, and nothing is "
      "written. The entries left are copied as their stored bytes into a new "
      "archive beside the old one, renamed over it once complete.\n\n"
      "Examples:\n"
      "  quarlex-cli delete data.grf data/sprite/old.spr\n"
      "  quarlex-cli delete data.grf 'data/*.bak' data/unused/\n\n"
      "Exit status: 0 done, 1 not done (the archive as it was), 2 bad usage, "
      "130 interrupted.");
  return del;
}

int RunDeleteCommand(const DeleteCommandOptions& options, FileServices& files,
                     const UpdateConsole& console) {
  // Declared first, so it outlives every other local and still stands while RunArchiveUpdate
  // works.
  UpdateInterruptScope interrupt;
  std::FILE* const err = console.err;
  const std::string archive_path = NormalizeUserPath(options.archive);
  auto names = NewNameConverter(options.code_page);
  if (!names.ok()) {
    PrintUpdateError(err, kCommand, names.error().ToString());
    return kUpdateExitUsage;
  }
  auto archive = OpenArchiveForUpdate(files, archive_path);
  if (!archive.ok()) {
    const Error& e = archive.error();
    PrintUpdateError(err, kCommand,
                     Error{e.operation, ForTerminal(e.path), e.reason}.ToString());
    return kUpdateExitFailed;
  }
  MemberSelector selector(options.patterns, {}, kHostNameRules == NameRules::kWindows);
  std::vector<bool> removed(archive->entries.size(), false);
  // Unmatched can answer only after every entry went through Selects, so the loop must not end
  // early. If only the second of three entries is picked, removed becomes {false, true, false}.
  for (size_t i = 0; i < archive->entries.size(); ++i) {
    removed[i] = selector.Selects((*names)->ToSystem(archive->entries[i].Name));
  }
  const std::vector<std::string> unmatched = selector.Unmatched();
  // Each pattern without a match is named before the run gives up, so two mistyped patterns show
  // in one run.
  for (const std::string& pattern : unmatched) {
    PrintUpdateError(err, kCommand, "'" + ForTerminal(pattern) + "' matches no entry");
  }
  if (!unmatched.empty()) {
    PrintUpdateError(err, kCommand, "'" + ForTerminal(archive_path) + "' left as it was");
    return kUpdateExitFailed;
  }
  UpdateRunOptions run;
  run.command = kCommand;
  run.verbose = options.verbose;
  run.quiet = options.quiet;
  return RunArchiveUpdate(files, *archive, removed, {}, {}, **names, run, console);
}

}  // namespace quarlex
