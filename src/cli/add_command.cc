/*
 * Turns the operands of `add` into a list of entries to store and hands it, with the opened
 * archive, to RunArchiveUpdate. AddAddCommand binds the options that RunAddCommand later reads.
 * RunAddCommand checks DIR and the code page, then Collect splits each operand into components,
 * converts them to the archive's code page, looks at the disk and walks directories. A malformed
 * operand or a failed walk ends the command at once, while names and files that cannot be stored
 * are gathered as problems and passed on with the additions.
 */
#include "cli/add_command.h"

#include <fmt/format.h>

#include <utility>

#include "archive/archive_update.h"
#include "archive/archive_writer.h"
#include "cli/operands.h"
#include "cli/pack_tree.h"
#include "cli/terminal_text.h"
#include "cli/user_paths.h"
#include "platform/host_paths.h"
#include "platform/paths.h"
#include "unpack/entry_names.h"

namespace quarlex {
namespace {

// Labels the messages and also marks usage mistakes: RunAddCommand compares an error's operation
// with this text to choose the exit status.
constexpr char kCommand[] = "add";

std::string ForTerminal(std::string_view text) { return PathForTerminal(text); }

// The components of an operand relative to DIR, "." and empty ones left
// out; the reason when it reaches outside DIR.
Result<std::vector<std::string>> OperandComponents(const std::string& operand) {
  auto refuse = [&](std::string reason) {
    return Error{kCommand, operand, std::move(reason)};
  };
  if (operand.empty()) return refuse("an empty path");
  // The second test catches drive prefixes, "C:x" as well as "C:\x". It looks at the colon alone,
  // so a relative name such as "a:b" is refused too.
  if (IsHostSeparator(operand.front()) || (operand.size() > 1 && operand[1] == ':')) {
    return refuse(
        "an absolute path: give PATH relative to -C DIR (or to the "
        "working directory), as it is to be named in the archive");
  }
  std::vector<std::string> parts;
  std::string part;
  // Closes the component read so far. "a//b/./c" gives a, b, c, and "." gives no components, which
  // Collect takes as DIR itself. A ".." is refused even where the path would stay inside DIR, as
  // in "a/../b".
  auto end_part = [&]() -> Status {
    if (part == "..") {
      return Error{kCommand, operand,
                   "reaches outside -C DIR (a '..' component): give PATH as "
                   "it is to be named in the archive"};
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
    return Status::Ok();
  };
  for (char c : operand) {
    if (IsHostSeparator(c)) {
      QUARLEX_RETURN_IF_ERROR(end_part());
    } else {
      part += c;
    }
  }
  // The last component has no separator after it; without this call "a/b" would lose its "b".
  QUARLEX_RETURN_IF_ERROR(end_part());
  return parts;
}

// A component's form in the code page, or why it has none, as pack checks
// the names it walks.
Result<std::string> StoredComponent(NameConverter& names, const std::string& part,
                                    const std::string& code_page) {
  auto refused = [&](std::string reason) {
    return Error{kCommand, part, std::move(reason)};
  };
  if (part.find('\\') != std::string::npos) {
    return refused(
        "the name holds '\\', which separates names in an archive "
        "(unpacking would split it); rename it");
  }
  auto stored = names.ToArchive(part);
  if (!stored.ok()) {
    return refused("the name has no form in code page " + code_page +
                   " (choose another with --codepage)");
  }
  // The converted bytes need their own check: in some multibyte code pages, CP932 for one, the
  // second byte of a character can be 0x5C, the code of '\', though the name on disk holds no
  // backslash.
  if (stored->find_first_of("\\/") != std::string::npos) {
    return refused("in code page " + code_page +
                   " the name holds a '\\' or '/' byte, which unpacking would "
                   "take as a separator (choose another with --codepage)");
  }
  return stored;
}

// Two empty arguments give ".", so the result is never an empty path. A base that already ends in
// a separator gets no second one: "/" and "a" give "/a".
std::string JoinDisk(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative.empty() ? "." : relative;
  if (relative.empty()) return base;
  return IsHostSeparator(base.back()) ? base + relative : base + "/" + relative;
}

// What the operands add, in order: for each, the directories leading to
// it, then itself and (a directory) everything under it. Files and
// directories that cannot be stored go to `problems`, those left out to
// `skipped`.
struct Collected {
  std::vector<UpdateAddition> additions;
  std::vector<UpdateProblem> problems;
  std::vector<PackOmission> skipped;
};

// Fails only for a malformed operand or a walk that could not be planned; everything else that
// goes wrong lands in the lists. Additions are not merged here: the operands "data/a" and "data/b"
// each add the directory "data".
Result<Collected> Collect(const AddCommandOptions& options, const std::string& base,
                          const std::string& archive, NameConverter& names) {
  Collected out;
  for (const std::string& raw : options.paths) {
    const std::string operand = NormalizeUserPath(raw);
    auto parts = OperandComponents(operand);
    if (!parts.ok()) return parts.error();
    // The path so far in three forms: `name` in the archive's code page joined with '\', `shown`
    // for messages and `relative` for the disk, both joined with '/'. "data/a.txt" ends as the
    // name "data\a.txt".
    std::string name, shown, relative;
    bool ok = true;
    for (size_t k = 0; k < parts->size() && ok; ++k) {
      const std::string& part = (*parts)[k];
      auto stored = StoredComponent(names, part, options.code_page);
      const std::string this_shown = shown.empty() ? part : shown + "/" + part;
      if (!stored.ok()) {
        out.problems.push_back({this_shown, stored.error().reason});
        ok = false;
        break;
      }
      name = name.empty() ? *stored : name + "\\" + *stored;
      shown = this_shown;
      relative = relative.empty() ? part : relative + "/" + part;
      // Only the components before the last are known to be meant as directories; the last waits
      // for StatusOf below. These additions stay in the list even if the operand itself then turns
      // out to be a problem.
      if (k + 1 < parts->size()) {
        out.additions.push_back({name, shown, JoinDisk(base, relative), true, 0});
      }
    }
    // One bad name gives up this operand only, so the problems of the later ones are still found.
    if (!ok) continue;
    const std::string disk = JoinDisk(base, relative);
    // Links are not followed, so that a symbolic link is seen as one and refused below instead of
    // passing for its target.
    auto status = StatusOf(disk, /*follow_links=*/false);
    if (!status.ok()) {
      out.problems.push_back(
          {shown.empty() ? "." : shown, "cannot be added: " + status.error().reason});
      continue;
    }
    if (status->kind == PathKind::kRegular) {
      if (parts->empty()) continue;
      // The archive is skipped, not counted as a problem, so a shell wildcard that also matches it
      // does not get in the way of the other operands.
      if (PathExists(archive) && IsSameFile(disk, archive)) {
        out.skipped.push_back({shown, "the archive being updated"});
        continue;
      }
      // Named on its own, what pack leaves out of a tree is refused: an
      // archive holding it would fail to unpack.
      if (parts->size() == 1 &&
          FoldedPathKey(parts->front()) == FoldedPathKey("FS.log")) {
        out.problems.push_back({shown,
                                "cannot be added: the extraction log, which "
                                "unpacking writes at the top of the target"});
        continue;
      }
      out.additions.push_back({name, shown, disk, false, status->size});
      continue;
    }
    // A path named on its own that cannot be stored is a problem, not a
    // skip: the update would otherwise add its directories alone.
    if (status->kind != PathKind::kDirectory) {
      out.problems.push_back(
          {shown, status->kind == PathKind::kSymlink
                      ? "cannot be added: a symbolic link, not followed"
                      : "cannot be added: neither a regular file nor "
                        "a directory"});
      continue;
    }
    // With the operand "." there is no name to give the directory, so only its contents are added,
    // without a prefix.
    if (!parts->empty()) out.additions.push_back({name, shown, disk, true, 0});
    PackTreeOptions walk;
    walk.code_page = options.code_page;
    walk.excludes = options.excludes;
    walk.archive = archive;
    // Lets an interrupt cut a long walk short. RunAddCommand asks the same Stopping() afterwards
    // to tell that from a failed walk.
    walk.keep_going = [] { return !UpdateInterruptScope::Stopping(); };
    auto planned = PlanTree(disk, walk);
    if (!planned.ok()) return planned.error();
    // The walk names its items relative to `disk`, so the operand's own path goes in front: under
    // "data", the item "sprite\new.spr" becomes "data\sprite\new.spr".
    for (PackItem& item : planned->items) {
      UpdateAddition a;
      a.name = name.empty() ? item.name : name + "\\" + item.name;
      a.shown = shown.empty() ? item.shown : shown + "/" + item.shown;
      a.path = std::move(item.path);
      a.directory = item.directory;
      a.size = item.size;
      out.additions.push_back(std::move(a));
    }
    auto prefixed = [&](const std::string& s) {
      return shown.empty() ? s : shown + "/" + s;
    };
    for (const PackOmission& o : planned->refused) {
      out.problems.push_back({prefixed(o.shown), o.reason});
    }
    for (const PackOmission& o : planned->skipped) {
      out.skipped.push_back({prefixed(o.shown), o.reason});
    }
  }
  // Names that unpacking would refuse cannot be stored.
  for (const UpdateAddition& a : out.additions) {
    if (a.name.size() > kMaxEntryNameLength) continue;  // the plan says so
    if (Status safe = CheckEntryName(a.name); !safe.ok()) {
      out.problems.push_back(
          {a.shown, "unpacking would refuse the name: " + safe.error().reason});
    }
  }
  return out;
}

}  // namespace

// CLI11 keeps references to the fields of `options` and writes them while parsing, so the object
// must outlive the parse.
CLI::App* AddAddCommand(CLI::App& app, AddCommandOptions& options) {
  CLI::App* add = app.add_subcommand(
      "add", "Add files and trees to an archive, replacing entries of the same name");
  AddOperand(add, "ARCHIVE", options.archive,
             "Archive to change (replaced only once the new one is complete)");
  AddOperand(add, "PATH", options.paths,
             "Files and directories to store, named as given, relative to DIR");
  add->add_option("-C,--directory", options.directory,
                  "Take each PATH relative to DIR (default: the working directory)")
      ->option_text("DIR");
  add->add_flag("-u,--update", options.only_changed,
                "Replace an entry only when the file's content differs from it");
  // Without allow_extra_args(false) a vector option takes several values, and one --exclude would
  // swallow the ARCHIVE and PATH operands after it.
  add->add_option("--exclude", options.excludes,
                  "Leave out what matches PATTERN under a directory PATH, as "
                  "pack does. May be repeated")
      ->option_text("PATTERN")
      ->allow_extra_args(false);
  // The range applies to a typed value only: "-j 0" is refused, while leaving the option out keeps
  // the default 0, which asks for the automatic count.
  add->add_option("-j,--jobs", options.jobs,
                  "Threads that compress at once (default: the CPUs this process may "
                  "use, at most 8)")
      ->option_text("N")
      ->check(CLI::Range(1, 256));
  add->add_option("--codepage", options.code_page,
                  "Code page of the archive's names: a name such as CP949 or "
                  "UTF-8 (on Windows also a number such as 949)")
      ->capture_default_str();
  CLI::Option* verbose =
      add->add_flag("-v,--verbose", options.verbose, "List each file as it is stored");
  add->add_flag("-q,--quiet", options.quiet, "Print nothing but errors")
      ->excludes(verbose);
  add->footer(
      "Entries that do not change are copied as their stored bytes; only new "
      "and changed files are compressed. A name matches an entry's with letter "
      "case and separators aside. The new archive is written beside the old one "
      "(it needs about the archive's size in free space there), synced, read "
      "back and only then renamed over it; until then the old one is "
      "untouched.\n\n"
      "Examples:\n"
      "  quarlex-cli add data.grf -C mod data/sprite/new.spr\n"
      "  quarlex-cli add --update data.grf -C client data/\n\n"
      "Exit status: 0 updated (or nothing differed), 1 not updated, 2 bad "
      "usage, 130 interrupted (the archive as it was).");
  return add;
}

int RunAddCommand(const AddCommandOptions& options, FileServices& files,
                  const UpdateConsole& console) {
  // Declared before any work, so that it is in place while Collect polls Stopping() and stays so
  // until the update returns.
  UpdateInterruptScope interrupt;
  std::FILE* const err = console.err;
  const std::string archive_path = NormalizeUserPath(options.archive);
  const std::string base =
      options.directory.empty() ? "" : NormalizeUserPath(options.directory);
  if (!base.empty() && !IsDirectoryPath(base)) {
    PrintUpdateError(err, kCommand, "'" + ForTerminal(base) + "' is not a directory");
    return kUpdateExitUsage;
  }
  auto names = NewNameConverter(options.code_page);
  if (!names.ok()) {
    PrintUpdateError(err, kCommand, names.error().ToString());
    return kUpdateExitUsage;
  }
  auto collected = Collect(options, base, archive_path, **names);
  if (!collected.ok()) {
    // Asked first, because a walk that was stopped comes back as an ordinary error and would
    // otherwise be reported as a failure.
    if (UpdateInterruptScope::Stopping()) {
      PrintUpdateError(err, kCommand,
                       "interrupted; '" + ForTerminal(archive_path) + "' left as it was");
      return kUpdateExitInterrupted;
    }
    const Error& e = collected.error();
    PrintUpdateError(err, kCommand,
                     Error{e.operation, ForTerminal(e.path), e.reason}.ToString());
    // Errors from OperandComponents carry kCommand as their operation and count as bad usage; a
    // walk's error names another operation and exits as a failure.
    return e.operation == kCommand ? kUpdateExitUsage : kUpdateExitFailed;
  }
  for (const PackOmission& o : collected->skipped) {
    PrintUpdateError(err, kCommand,
                     "skipped '" + ForTerminal(o.shown) + "': " + o.reason);
  }
  auto archive = OpenArchiveForUpdate(files, archive_path);
  if (!archive.ok()) {
    const Error& e = archive.error();
    PrintUpdateError(err, kCommand,
                     Error{e.operation, ForTerminal(e.path), e.reason}.ToString());
    return kUpdateExitFailed;
  }
  UpdateRunOptions run;
  run.command = kCommand;
  run.only_changed = options.only_changed;
  run.jobs = options.jobs;
  run.verbose = options.verbose;
  run.quiet = options.quiet;
  run.bytes_in_flight = options.bytes_in_flight;
  // The problems do not end the command here: they travel with the additions, so that the run can
  // list them together with those it finds itself.
  return RunArchiveUpdate(files, *archive, {}, collected->additions,
                          std::move(collected->problems), **names, run, console);
}

}  // namespace quarlex
