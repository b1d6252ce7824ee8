/*
 * Compares a client directory with its archives and reports the differences as JSON or as lines
 * with a summary. VerifyTree does the comparing and calls back: on_file notes the current file and
 * byte counts, while keep_going redraws the status when due and says whether to continue. Errors,
 * a stop and a directory without archives each return before any report is printed.
 */
#include "cli/verify_command.h"

#include <nlohmann/json.hpp>

#include "cli/command_support.h"
#include "cli/terminal_text.h"
#include "cli/terminal_window.h"
#include "platform/paths.h"
#include "unpack/verify_tree.h"

namespace quarlex {
namespace {

const char* DifferenceWord(TreeDifference::Kind kind) {
  switch (kind) {
    case TreeDifference::Kind::kMissing:
      return "missing";
    case TreeDifference::Kind::kDifferent:
      return "differs";
    case TreeDifference::Kind::kUnchecked:
      return "unchecked";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // point out a kind added later.
  return "?";
}

// The core says "a link, a pipe or a device" of what is neither a file nor
// a directory; the user is told which.
std::string Detail(const TreeDifference& d) {
  // Matched by exact text, so this must stay equal to the core's wording; otherwise the general
  // phrase is printed and the kind is never looked up.
  static const std::string kOther = "a link, a pipe or a device, not a file";
  if (d.detail != kOther || d.path.empty()) return d.detail;
  // Links are not followed, or a symbolic link would be described as whatever it points to.
  auto status = StatusOf(d.path, /*follow_links=*/false);
  // The path may have changed or gone since the comparison, in which case the core's wording is
  // kept.
  if (!status.ok()) return d.detail;
  switch (status->kind) {
    case PathKind::kSymlink:
      return "a symbolic link, not a file";
    case PathKind::kPipe:
      return "a named pipe, not a file";
    case PathKind::kSocket:
      return "a socket, not a file";
    case PathKind::kBlockDevice:
    case PathKind::kCharacterDevice:
      return "a device, not a file";
    default:
      return d.detail;
  }
}

}  // namespace

int RunVerifyCommand(const VerifyCommandOptions& options, Console& console,
                     FileServices& files) {
  std::unique_ptr<Names> names = Names::Open(options.code_page, console);
  if (!names) return kExitUsage;
  const std::string dir = AsDirectory(UserPath(options.directory));
  // Only something that exists and is not a directory is refused here; a missing path goes on to
  // VerifyTree.
  if (PathExists(UserPath(options.directory)) &&
      !IsDirectoryPath(UserPath(options.directory))) {
    console.Error("'" + options.directory +
                  "' is not a directory: verify compares a client directory with "
                  "its archives (test checks an archive alone)");
    return kExitFailed;
  }
  TerminalWindow window("", console.err(),
                        !options.json && console.ProgressWanted(options.verbosity),
                        console.Columns());
  VerifyTreeOptions verify;
  verify.jobs = options.jobs;
  if (!options.target.empty()) {
    verify.target_directory = AsDirectory(UserPath(options.target));
  }
  // The status names the file last begun; its text is made only for a
  // line that is drawn.
  const std::string* archive_begun = nullptr;
  // These point at the strings passed to on_file and are read again in later keep_going calls, so
  // VerifyTree must keep them alive until the next file begins.
  const std::string* name_begun = nullptr;
  int64_t done_bytes = 0, total_bytes = 0;
  bool status_set = false;
  // Dereferences both pointers, so it may run only once on_file has set them.
  auto show_status = [&] {
    window.SetStatus(*archive_begun + " : Comparing " + DisplayName(*name_begun));
    window.SetBytes(done_bytes, total_bytes);
    status_set = true;
  };
  verify.keep_going = [&] {
    // The question may come before the first file, when there is no name to show yet.
    if (archive_begun != nullptr && window.RedrawDue()) show_status();
    return window.PumpEvents();
  };
  verify.on_file = [&](const std::string& archive, const std::string& name, int64_t done,
                       int64_t total) {
    archive_begun = &archive;
    name_begun = &name;
    done_bytes = done;
    total_bytes = total;
    // The first status starts the line's clock.
    if (!status_set) show_status();
  };
  auto report = VerifyTree(dir, files, &names->warnings(), verify);
  window.ClearLine();
  if (!report.ok()) {
    console.Error(report.error().ToString());
    return kExitFailed;
  }
  // Tested before the empty list, so that a run stopped early is not reported as a directory
  // without archives.
  if (report->stopped) return kExitStopped;
  if (report->archives.empty()) {
    console.Error(NoArchivesMessage(dir));
    return kExitFailed;
  }
  if (options.json) {
    // The ordered kind keeps keys in the order written here instead of sorting them.
    nlohmann::ordered_json differences = nlohmann::ordered_json::array();
    for (const TreeDifference& d : report->differences) {
      differences.push_back({{"status", DifferenceWord(d.kind)},
                             {"archive", d.archive},
                             {"name", WithHostSeparators(d.name)},
                             {"path", d.path},
                             {"detail", Detail(d)}});
    }
    nlohmann::ordered_json out = {{"directory", dir},
                                  {"archives", report->archives},
                                  {"files_checked", report->files_checked},
                                  {"differences", differences}};
    // Names may hold bytes that are not valid UTF-8; the replace handler substitutes them, where
    // the default would throw. Other non-ASCII text is written as it is, not as escapes.
    console.OutLine(out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    int missing = 0, different = 0, unchecked = 0;
    for (const TreeDifference& d : report->differences) {
      // A difference without a path on disk is named by its archive and entry instead.
      std::string line = std::string(DifferenceWord(d.kind)) + "  " +
                         DisplayName(d.path.empty() ? d.archive + ": " + d.name : d.path);
      if (!d.detail.empty()) line += " (" + DisplayName(Detail(d)) + ")";
      if (options.verbosity != Verbosity::kQuiet) console.OutLine(line);
      (d.kind == TreeDifference::Kind::kMissing     ? missing
       : d.kind == TreeDifference::Kind::kDifferent ? different
                                                    : unchecked)++;
    }
    if (options.verbosity != Verbosity::kQuiet) {
      std::string summary =
          Plural(report->files_checked, "file", "files") + " checked against " +
          Plural(static_cast<int64_t>(report->archives.size()), "archive", "archives") +
          ": " + std::to_string(missing) + " missing, " + std::to_string(different) +
          " different";
      // Mentioned only when there are some, as in "12 files checked against 2 archives: 1 missing,
      // 0 different, 3 unchecked".
      if (unchecked > 0) summary += ", " + std::to_string(unchecked) + " unchecked";
      console.OutLine(summary);
    }
  }
  console.Flush();
  // Both output forms share this status, and quiet mode still returns it, so scripts can rely on
  // it without reading the text.
  return report->ok() ? kExitOk : kExitDifferences;
}

}  // namespace quarlex
