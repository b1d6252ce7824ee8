/*
 * Builds the program's command line on CLI11 and carries it from argv to an exit status. The
 * constructor defines the subcommands, binds their options to structs held as members, and pairs
 * each one with a runner. Parse has to come first: it fills those structs, sorts out the words
 * CLI11 left over, and returns a status when the program should end there or nullopt when a
 * command is ready. Run then finds the parsed command, runs it and hands its status to
 * Console::Finish. The helpers above them shape text: help wrapped to a fixed width, CLI11's
 * errors reworded, near matches suggested for mistyped commands and options.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/command_support.h"
#include "cli/operands.h"
#include "cli/terminal_text.h"
#include "cli/user_paths.h"
#include "platform/paths.h"

#ifndef QUARLEX_VERSION
// Taken when the build defines no version. The macro has to stay a string literal, because the
// version flag joins it to "quarlex-cli " by literal concatenation.
#define QUARLEX_VERSION "unknown"
#endif

namespace quarlex {
namespace {

// The limit for the whole line, indent included: a description that starts at column 28 has 52
// columns left for its text.
constexpr int kHelpWidth = 80;

// `text` broken into lines of at most `width` columns (counting bytes, as
// the help is ASCII), each after `indent` spaces but the first; existing
// line breaks are kept.
std::string Wrap(const std::string& text, size_t width, size_t indent,
                 size_t first_used = 0) {
  std::string out;
  // The caller may already have filled part of the first line. With 28 passed here and a width of
  // 80, the first line breaks at the same column as those after it.
  size_t used = first_used;
  size_t line_begin = 0;
  // The `<=` gives a text that ends in a line break one more, empty round, which keeps that break;
  // the way out is the break at the foot of the loop.
  while (line_begin <= text.size()) {
    size_t line_end = text.find('\n', line_begin);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_begin, line_end - line_begin);
    // Keep a line's own leading spaces (examples are indented).
    size_t lead = line.find_first_not_of(' ');
    // A line of nothing but spaces is kept whole as its own prefix and has no words to place.
    if (lead == std::string::npos) lead = line.size();
    std::string prefix = line.substr(0, lead);
    size_t at = lead;
    bool first_word = true;
    out += prefix;
    used += prefix.size();
    while (at < line.size()) {
      // Two spaces in a row give an empty word, which still puts out its separating space, so a
      // gap inside an example line, such as the one before "(mod/data/a.txt", keeps its width.
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      const std::string word = line.substr(at, end - at);
      // The 1 is the space before the word: with 75 columns used, a word of four letters ends
      // exactly at 80 and stays, one of five moves down. The first word of a line is not moved
      // even when it is too long, since a new line would give it no more room.
      if (!first_word && used + 1 + word.size() > width) {
        // The line's own leading spaces are repeated after the break, so the rest of a wrapped
        // example stays as deep as its start.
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
    // Counts just the indent; the next line's own leading spaces are added at the top of the loop.
    used = indent;
    line_begin = line_end + 1;
  }
  return out;
}

// CLI11's layout with every description wrapped to fit kHelpWidth.
class WrappingFormatter : public CLI::Formatter {
 public:
  // The column where descriptions begin; make_option and make_subcommand read it back through
  // get_column_width.
  WrappingFormatter() { column_width(28); }

  // Puts the name on the left and the description from the column on. The column goes to Wrap
  // twice: as the indent of later lines and as the space already used on the first.
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    std::string name =
        "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string desc = make_option_desc(opt);
    const size_t column = get_column_width();
    std::string out = name;
    // At least one space must stand between name and description. With the column at 28, a name of
    // 27 characters, its two leading spaces counted, still fits with one space; one of 28 gets a
    // line of its own and the description starts below it.
    if (name.size() + 1 > column) {
      out += "\n" + std::string(column, ' ');
    } else {
      out += std::string(column - name.size(), ' ');
    }
    return out + Wrap(desc, kHelpWidth, column, column) + "\n";
  }

  std::string make_description(const CLI::App* app) const override {
    std::string desc = app->get_description();
    // An empty description gives no line at all, not a blank one.
    if (desc.empty()) return "";
    return Wrap(desc, kHelpWidth, 0) + "\n";
  }

  std::string make_footer(const CLI::App* app) const override {
    std::string footer = app->get_footer();
    if (footer.empty()) return "";
    return Wrap(footer, kHelpWidth, 0) + "\n";
  }

  // Lays a command out as make_option does an option, so the two kinds of list line up in the
  // help. The `true` asks for the aliases too, so unpack is shown together with its x.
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

// The line breaks and leading spaces written here survive Wrap, which is what keeps the examples
// as a list; the paragraph of exit statuses has no breaks of its own and is broken to width there.
// The statuses are repeated in the commands' own footers, so a change to one belongs in both
// places.
constexpr char kMainFooter[] =
    "Examples:\n"
    "  quarlex-cli unpack ~/games/client/\n"
    "  quarlex-cli unpack -C /tmp/out data.grf 'data/*.gat' --exclude '*.bmp'\n"
    "  quarlex-cli list -h data.grf edata000.grf\n"
    "  quarlex-cli test *.grf\n"
    "  quarlex-cli cat data.grf data/clientinfo.xml > clientinfo.xml\n"
    "  quarlex-cli verify ~/games/client/\n"
    "\n"
    "Exit status: 0 success; 1 an archive could not be read or unpacked, or "
    "a pattern matched nothing; 2 bad usage; 3 verify found files missing, "
    "different or unchecked; 130 stopped by Ctrl-C, SIGTERM, SIGHUP or "
    "SIGQUIT (files being written are removed); 141 standard output was "
    "closed.\n"
    "\n"
    "'quarlex-cli COMMAND --help' lists a command's options.";

// A command's own footer: `text`, its examples, the exit statuses it can
// end with.
std::string CommandFooter(const std::string& text, const std::string& examples,
                          const std::string& statuses) {
  // An empty `text` takes its blank line with it. `examples` has to end in a line break, as the
  // one added after it makes the blank line before the statuses, and `statuses` has to end without
  // a full stop, as the sentence goes on.
  std::string footer = text.empty() ? "" : text + "\n\n";
  return footer + "Examples:\n" + examples + "\nExit status: " + statuses +
         "; 130 stopped by Ctrl-C, SIGTERM, SIGHUP or SIGQUIT; 141 standard "
         "output was closed.";
}

// Edits (insertions, deletions, substitutions) between two short words.
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the usual distance table is enough: after round i, row[j] holds the edits between
  // the first i letters of `a` and the first j of `b`. The starting row stands for an empty `a`,
  // where j letters have to be inserted.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value at j - 1, which row[j - 1] no longer has because this round
    // has overwritten it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The cheapest of a deletion, an insertion, and a substitution that costs nothing when the
      // letters agree. Two neighbouring letters swapped count as two edits: "lsit" is 2 away from
      // "list", still near enough to be suggested.
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// What to say of `arg`, which `command` does not take: an option mistyped
// is named with the option meant, the nearest of the command's own at most
// two edits away (an "=value" is not part of the name).
std::string UnexpectedArgument(const std::string& arg, const CLI::App* command) {
  const std::string name = command != nullptr ? command->get_name() : "";
  // A plain word or a lone "-" is an operand too many, not a mistyped option, and without a
  // command there are no options to compare with.
  if (arg.size() < 2 || arg[0] != '-' || command == nullptr) {
    return "unexpected argument '" + arg + "'" + (name.empty() ? "" : " for " + name);
  }
  // Cut for comparing, while the message shows the argument whole: "--exlude=*.bmp" is compared as
  // "--exlude", one edit from "--exclude". Without an "=", find gives npos and substr keeps
  // everything.
  const std::string typed = arg.substr(0, arg.find('='));
  std::string nearest;
  // One more than the two edits allowed. With the strict comparison below, the first of several
  // equally near options wins.
  size_t best = 3;
  for (const CLI::Option* option : command->get_options()) {
    for (const std::string& long_name : option->get_lnames()) {
      const size_t d = EditDistance(typed, "--" + long_name);
      if (d < best) {
        best = d;
        nearest = "--" + long_name;
      }
    }
  }
  return "unknown option '" + arg + "' for " + name +
         (nearest.empty() ? "" : "; did you mean '" + nearest + "'?");
}

// CLI11's text for a bad value in the program's words: "--jobs: Value abc
// not in range 1 to 256" becomes "--jobs takes a whole number from 1 to
// 256, not 'abc'". Other texts are kept.
std::string PlainUsageError(const std::string& text, const CLI::App* command) {
  // Both patterns are static so that they are compiled once. They follow CLI11's wording, and a
  // message worded otherwise matches neither and comes back unchanged.
  static const std::regex kRange(
      R"(^(-[-\w]+): Value (.*) not in range (\S+) to (\S+)$)");
  static const std::regex kExtra(
      R"(^The following arguments? (?:was|were) not expected: (\S+).*$)");
  std::smatch m;
  // Names the first of the unexpected arguments; the others CLI11 lists after it are dropped from
  // the message.
  if (std::regex_match(text, m, kExtra)) return UnexpectedArgument(m[1].str(), command);
  if (std::regex_match(text, m, kRange)) {
    return m[1].str() + " takes a whole number from " + m[3].str() + " to " + m[4].str() +
           ", not '" + m[2].str() + "'";
  }
  return text;
}

// The subcommand names and aliases CLI11 knows, for naming an unknown one.
bool IsKnownCommand(const CLI::App& app, const std::string& name) {
  // The filter that accepts everything is needed: called without one, get_subcommands gives the
  // subcommands already parsed, and at this point there are none. check_name also accepts aliases,
  // so "x" counts as known.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(name)) return true;
  }
  return false;
}

// The command a mistyped one most likely meant, or "" when none is close.
std::string NearestCommand(const CLI::App& app, const std::string& typed) {
  std::string best;
  size_t best_distance = 3;  // at most two edits away
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    // Compares with full names, not aliases. "unpak" is one edit from "unpack" and is suggested;
    // on a tie the command defined first stays.
    const size_t d = EditDistance(typed, sub->get_name());
    if (d < best_distance) {
      best_distance = d;
      best = sub->get_name();
    }
  }
  return best;
}

// -v and -q of `command`.
template <typename Options>
void AddVerbosity(Options& options, CLI::App* command, const char* verbose_help) {
  // The callback writes through a reference, so `options` has to live as long as the parser.
  // Because -q excludes this flag, giving both is a usage error rather than a matter of which came
  // last.
  CLI::Option* verbose = command->add_flag_callback(
      "-v,--verbose", [&options] { options.verbosity = Verbosity::kVerbose; },
      verbose_help);
  command
      ->add_flag_callback(
          "-q,--quiet", [&options] { options.verbosity = Verbosity::kQuiet; },
          "Print nothing but errors")
      ->excludes(verbose);
}

// Records the value `options.code_page` holds at this moment as the default shown in the help, so
// a struct's default must be set before its command is defined.
template <typename Options>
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
  // A CLI11 validator answers with an empty string to accept a value and with the message to
  // refuse it.
  return CLI::Validator(
      [](const std::string& dir) -> std::string {
        // UserPath is applied for the test alone: the option keeps the text as typed, and the
        // message shows it that way.
        return IsDirectoryPath(UserPath(dir)) ? std::string()
                                              : "Directory does not exist: " + dir;
      },
      "DIR");
}

}  // namespace

// -j/--jobs: `what` the threads do; the result is the same with any number.
void AddJobs(CLI::App* command, int& jobs, const std::string& what) {
  // `jobs` keeps its initial value when the option is absent, which is why the default is
  // described in words. 0 and 257 are usage errors, found while parsing, and PlainUsageError puts
  // them in plain words.
  command
      ->add_option("-j,--jobs", jobs,
                   what +
                       "; the result is the same with any number (default: "
                       "the CPUs this process may use, at most 8)")
      ->option_text("N")
      ->check(CLI::Range(1, 256));
}

// unpack (x): a client directory or archives, picked by patterns.
CLI::App* DefineUnpack(CLI::App& app, UnpackCommandOptions& options) {
  CLI::App* unpack = app.add_subcommand(
      "unpack",
      "Unpack a client directory (data.grf, then edata/jdata/gdata 000 to "
      "899) or the archives named");
  unpack->alias("x");
  // Archives and patterns arrive in one list, in the order typed; nothing here tells them apart.
  AddOperand(unpack, "PATH", options.operands,
             "A client directory, or an archive; then more archives "
             "(existing files named *.grf) or shell patterns picking "
             "the files to write, matched against entry names with "
             "either separator ('data/*.gat'); a pattern naming a "
             "directory picks what lies under it");
  unpack
      ->add_option("--exclude", options.excludes,
                   "Leave out what this pattern matches anywhere in the "
                   "tree, as tar's --exclude does; a leading '/' anchors it "
                   "at the top (repeatable)")
      ->option_text("PATTERN");
  // Has no ExistingDirectory check, unlike verify's -C, because a missing directory is made here.
  unpack
      ->add_option("-C,--directory", options.directory,
                   "Write FS.log, directories and files under DIR instead "
                   "(made when missing)")
      ->option_text("DIR");
  AddJobs(unpack, options.jobs, "Threads that decode and write at once");
  unpack->add_flag("--skip-identical", options.skip_identical,
                   "Leave files whose content already equals the archive's as "
                   "they are (compared by size, then bytes)");
  unpack->add_flag("--no-log", options.no_log,
                   "Write no FS.log block (FS.log is a record for people; the "
                   "game never reads it)");
  AddCodePage(options, unpack);
  AddVerbosity(options, unpack, "List each file as it is written");
  unpack->footer(CommandFooter(
      "FS.log receives each archive's whole table, unless --no-log is "
      "given. With patterns, the last line counts the files matched, and a "
      "pattern that matches nothing fails the command (no closing line "
      "then claims success).",
      "  quarlex-cli unpack ~/games/client/\n"
      "  quarlex-cli unpack --skip-identical ~/games/client/\n"
      "  quarlex-cli unpack -C /tmp/out data.grf 'data/*.gat' --exclude '*.bmp'\n",
      "0 unpacked; 1 an archive could not be read or unpacked, or a pattern "
      "matched nothing; 2 bad usage"));
  return unpack;
}

// list (l): the tables, as text or JSON.
CLI::App* DefineList(CLI::App& app, ListCommandOptions& options) {
  CLI::App* list = app.add_subcommand(
      "list", "List archives' tables: kind, size, compressed size and name");
  list->alias("l");
  // Takes -h away from the help, and has to come before the flags below: CLI11 throws when a
  // second option claims a name already in use.
  list->set_help_flag("--help", "Print this help message and exit");
  AddOperand(list, "ARCHIVE", options.archives,
             "Archives or client directories to list (a directory: its "
             "archives, in unpack's order); then more of those, or shell "
             "patterns picking the entries to list, as unpack picks files");
  list->add_flag("-h,--human-readable", options.human,
                 "Sizes in K, M and G (powers of 1024)");
  list->add_flag("--json", options.json,
                 "Print one JSON array of every entry of every archive");
  // Looks --json up by its name, so that flag has to be defined first; CLI11 throws when it finds
  // no such option.
  list->add_flag("--names", options.names,
                 "Print only the entries' names, one a line (a directory's "
                 "with a separator at its end), for scripts")
      ->excludes("--json");
  AddCodePage(options, list);
  list->footer(CommandFooter("",
                             "  quarlex-cli list -h data.grf edata000.grf\n"
                             "  quarlex-cli list --json data.grf > table.json\n",
                             "0 listed; 1 an archive could not be read; 2 bad usage"));
  return list;
}

// test (t): decode everything in memory, write nothing.
CLI::App* DefineTest(CLI::App& app, TestCommandOptions& options) {
  CLI::App* test = app.add_subcommand(
      "test",
      "Decode every file of the archives in memory and check every name as "
      "unpack would; write nothing. The format stores no checksums: a clean "
      "test proves that each file decodes to exactly its size, not that its "
      "bytes are the ones packed");
  test->alias("t");
  AddOperand(test, "ARCHIVE", options.archives,
             "Archives or client directories (their archives) to check");
  // The transform turns the suffix into a plain number before it is stored. `false` makes K mean
  // 1024, so "64K" becomes 65536.
  test->add_option("--max-bytes", options.max_bytes,
                   "Stop after decoding this many bytes (suffixes K, M, G); "
                   "by default 8 times the archive's size plus 1 MiB, "
                   "which only entries sharing stored data can pass")
      ->transform(CLI::AsSizeValue(false))
      ->option_text("SIZE");
  AddJobs(test, options.jobs, "Threads that decode at once");
  AddCodePage(options, test);
  AddVerbosity(options, test, "List each entry as it is checked");
  test->footer(CommandFooter("",
                             "  quarlex-cli test *.grf\n"
                             "  quarlex-cli test -v data.grf\n",
                             "0 every archive decodes cleanly; 1 an archive could "
                             "not be read, or holds entries that would fail to "
                             "unpack; 2 bad usage"));
  return test;
}

// cat: entries' bytes to standard output.
CLI::App* DefineCat(CLI::App& app, CatCommandOptions& options) {
  CLI::App* cat = app.add_subcommand(
      "cat", "Write the decoded bytes of the named files to standard output");
  // CLI11 fills positionals in the order they are defined. ARCHIVE is a single string and takes
  // the first word, leaving the rest to NAME, so these two calls cannot change places.
  AddOperand(cat, "ARCHIVE", options.archive,
             "Archive to read, or a client directory: a name then gives the "
             "file unpack would leave there (the last archive and entry "
             "holding it)");
  AddOperand(cat, "NAME", options.members,
             "Entry names, with either separator; a shell pattern gives "
             "every file it matches, in table order");
  AddCodePage(options, cat);
  cat->footer(CommandFooter(
      "", "  quarlex-cli cat data.grf data/clientinfo.xml > clientinfo.xml\n",
      "0 written; 1 the archive could not be read or a "
      "name matched no file; 2 bad usage"));
  return cat;
}

// verify: an unpacked directory against its archives.
CLI::App* DefineVerify(CLI::App& app, VerifyCommandOptions& options) {
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Compare an unpacked client directory with its archives (found as "
      "unpack finds them) and list the files that are missing or differ");
  AddOperand(verify, "DIR", options.directory, "Client directory");
  // Here the directory is read, not made, so a mistyped DIR ends as bad usage before any file is
  // compared.
  verify
      ->add_option("-C,--directory", options.target,
                   "Compare the files under DIR, where unpack -C wrote them")
      ->option_text("DIR")
      ->check(ExistingDirectory());
  verify->add_flag("--json", options.json, "Print the result as a JSON object");
  AddJobs(verify, options.jobs, "Threads that compare at once");
  AddCodePage(options, verify);
  // Defined by hand rather than through AddVerbosity, since verify has no verbose form for it to
  // exclude.
  verify->add_flag_callback(
      "-q,--quiet", [&options] { options.verbosity = Verbosity::kQuiet; },
      "Print nothing but errors; the exit status tells");
  verify->footer(
      CommandFooter("",
                    "  quarlex-cli verify ~/games/client/\n"
                    "  quarlex-cli verify -C /tmp/out --json ~/games/client/\n",
                    "0 every file matches; 1 an archive could not be "
                    "read; 2 bad usage; 3 files missing, different or "
                    "unchecked"));
  return verify;
}

// pack: a directory tree into an archive. It spells out its options and footer instead of using
// the shared helpers, because their texts differ: its options hold two bools in place of a
// Verbosity, and its footer says that a closed standard output leaves nothing written.
CLI::App* DefinePack(CLI::App& app, PackCommandOptions& options) {
  CLI::App* pack = app.add_subcommand("pack", "Build an archive from a directory tree");
  AddOperand(pack, "DIR", options.tree, "Directory to pack");
  AddOperand(pack, "ARCHIVE", options.archive,
             "Archive to write (replaced "
             "only once the new one is complete)");
  // Each --exclude takes one pattern. A CLI11 option bound to a vector may otherwise go on taking
  // the words after it, and in "--exclude /tmp mod/ mod.grf" the last two are operands.
  pack->add_option("--exclude", options.excludes,
                   "Leave out what matches PATTERN (shell-style: * ? [...]), "
                   "matched against the path relative to DIR and each of "
                   "its endings that starts at a component; a leading '/' "
                   "anchors it at DIR. May be repeated")
      ->option_text("PATTERN")
      ->allow_extra_args(false);
  // Has the same limits as AddJobs, written out a second time, so a change to the range has to be
  // made in both.
  pack->add_option("-j,--jobs", options.jobs,
                   "Threads that compress at once (default: the CPUs this "
                   "process may use, at most 8); the archive is the same with "
                   "any number")
      ->option_text("N")
      ->check(CLI::Range(1, 256));
  pack->add_option("--codepage", options.code_page,
                   "Code page of the archive's names: a name such as "
                   "CP949 or UTF-8 (on Windows also a number such as 949)")
      ->capture_default_str();
  // Kept so that -q can exclude it; the command line therefore cannot set both bools.
  CLI::Option* verbose =
      pack->add_flag("-v,--verbose", options.verbose, "List each file as it is packed");
  pack->add_flag("-q,--quiet", options.quiet,
                 "Print nothing but errors and the files left out")
      ->excludes(verbose);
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

// CLI11 holds references to the option members and the runners capture `this`, so the object has
// to stay at its address once built: a copy or a move would leave them pointing at the old one.
CommandLine::CommandLine()
    : app_("Unpacks, lists, checks and builds .grf game data archives.", "quarlex-cli") {
  // Set before the commands are defined, because a CLI11 subcommand takes over its parent's
  // formatter and its setting for Windows-style options at the moment it is created.
  app_.formatter(std::make_shared<WrappingFormatter>());
  // Options begin with '-' on every system: on Windows a path such as
  // "/games/client/" or "//?/Z:/games/" is an operand, not an option.
  app_.allow_windows_style_options(false);
  app_.set_version_flag("-V,--version", "quarlex-cli " QUARLEX_VERSION);
  // Exactly one command: none at all is a usage error, and Parsed can stop at the first it finds.
  app_.require_subcommand(1);
  app_.footer(kMainFooter);
  // A usage error in the program's own voice, naming the help to read.
  app_.failure_message([](const CLI::App* root, const CLI::Error& e) {
    std::string help = "quarlex-cli";
    // With no filter, get_subcommands gives the commands parsed so far, so an error inside list
    // points to "quarlex-cli list --help" and one before any command to "quarlex-cli --help".
    for (const CLI::App* sub : root->get_subcommands()) help += " " + sub->get_name();
    const CLI::App* command =
        root->get_subcommands().empty() ? nullptr : root->get_subcommands().back();
    // The message may carry words exactly as they were typed, so it goes through DisplayName
    // before it reaches the terminal.
    return "quarlex-cli: " + DisplayName(PlainUsageError(e.what(), command)) + " ('" +
           help + " --help' lists the options)\n";
  });
  // Every command, in the order the help lists them: its definition, and
  // how it runs once parsed. A command that tells its own stops says so.
  const Console::Telling tell_all;
  const Console::Telling no_closed_pipe{.stop = true, .closed_pipe = false};
  // For pack, add and delete, which leave neither a stop nor a closed pipe for Console::Finish to
  // tell.
  const Console::Telling tells_itself{.stop = false, .closed_pipe = false};
  Add(DefineUnpack(app_, unpack_), tell_all, &unpack_.operands,
      [this](Console& console, FileServices& files) {
        return RunUnpackCommand(unpack_, console, files);
      });
  Add(DefineList(app_, list_), no_closed_pipe, &list_.archives,
      [this](Console& console, FileServices& files) {
        return RunListCommand(list_, console, files);
      });
  Add(DefineTest(app_, test_), tell_all, &test_.archives,
      [this](Console& console, FileServices& files) {
        return RunTestCommand(test_, console, files);
      });
  // Words after "--" go to the members, not the archive: ARCHIVE has already taken the first
  // operand, so whatever is left over can only be a name.
  Add(DefineCat(app_, cat_), no_closed_pipe, &cat_.members,
      [this](Console& console, FileServices& files) {
        return RunCatCommand(cat_, console, files);
      });
  // The null list means that no further operands are taken: verify has one DIR, and TakeLeftOver
  // refuses a word beyond it.
  Add(DefineVerify(app_, verify_), tell_all, nullptr,
      [this](Console& console, FileServices& files) {
        return RunVerifyCommand(verify_, console, files);
      });
  Add(DefinePack(app_, pack_), tells_itself, nullptr,
      [this](Console& console, FileServices& files) {
        return RunPackCommand(pack_, files, console);
      });
  // Runs without the shared Console, but Run still passes its status through that Console's
  // Finish.
  Add(AddAddCommand(app_, add_), tells_itself, nullptr,
      [this](Console&, FileServices& files) { return RunAddCommand(add_, files); });
  Add(AddDeleteCommand(app_, delete_), tells_itself, nullptr,
      [this](Console&, FileServices& files) { return RunDeleteCommand(delete_, files); });
  // What a command does not take comes back here rather than failing in
  // CLI11's words: operands after "--" (which CLI11 hands up once the
  // command's operands have their minimum), and mistyped options, told with
  // the option meant (TakeLeftOver).
  app_.allow_extras();
}

// `more_operands` points into one of this object's option structs, or is null for a command whose
// left-over words are to be refused.
void CommandLine::Add(CLI::App* app, Console::Telling telling,
                      std::vector<std::string>* more_operands, Runner run) {
  commands_.push_back(Command{app, telling, more_operands, std::move(run)});
}

// Called after a parse without errors. Returns nullopt when nothing is left or the rest has been
// added to the command's operands, otherwise the usage status with the message already printed.
std::optional<int> CommandLine::TakeLeftOver(int argc, char** argv) {
  std::vector<std::string> left = app_.remaining();
  // The marker itself can be among what CLI11 leaves; it is dropped so that the comparison below
  // sees the words alone.
  std::erase(left, std::string("--"));
  if (left.empty()) return std::nullopt;
  const Command* command = Parsed();
  // What follows the first "--" after the command's name.
  std::vector<std::string> after_mark;
  // Starts past the program's name and the command's, and stops at the first marker.
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) != "--") continue;
    after_mark.assign(argv + i + 1, argv + argc);
    break;
  }
  // Equal lists mean that everything left over stood after "--", and so is an operand even when it
  // begins with '-'. In "cat data.grf a.txt -- -b.txt" both lists hold "-b.txt", which joins the
  // members. A left-over word from before the marker makes the lists differ, and the command is
  // refused.
  if (command != nullptr && command->more_operands != nullptr && left == after_mark) {
    // Added at the end, behind the operands CLI11 has stored, which keeps the order typed.
    command->more_operands->insert(command->more_operands->end(), left.begin(),
                                   left.end());
    return std::nullopt;
  }
  const std::string name = command != nullptr ? command->app->get_name() : "";
  const std::string& first = left.front();
  const std::string message = UnexpectedArgument(first, command ? command->app : nullptr);
  std::fprintf(stderr, "quarlex-cli: %s ('quarlex-cli %s --help' lists the options)\n",
               DisplayName(message).c_str(), name.c_str());
  return kExitUsage;
}

// Returns the status to exit with, its message already printed, or nullopt when Run may follow.
std::optional<int> CommandLine::Parse(int argc, char** argv) {
  // An unknown command is named, rather than reported as an unexpected
  // argument.
  if (argc > 1 && argv[1][0] != '-' && !IsKnownCommand(app_, argv[1])) {
    const std::string nearest = NearestCommand(app_, argv[1]);
    // The suggestion is a temporary string whose c_str() stays valid until the whole fprintf call
    // is done, so it has to be built inside the call.
    std::fprintf(
        stderr,
        "quarlex-cli: unknown command '%s'%s (quarlex-cli --help lists the commands)\n",
        argv[1], nearest.empty() ? "" : ("; did you mean '" + nearest + "'?").c_str());
    return kExitUsage;
  }
  try {
    // Fills the option structs. A request for help or the version also leaves by exception, as
    // CLI11 derives both from ParseError, so the line after the try is reached by a real command
    // alone.
    app_.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every real parse error is bad usage.
    return app_.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  return TakeLeftOver(argc, argv);
}

// The command CLI11 parsed, or null before a parse or after one that reached no command. The
// pointer leads into commands_, which is filled in the constructor.
const CommandLine::Command* CommandLine::Parsed() const {
  for (const Command& command : commands_) {
    if (command.app->parsed()) return &command;
  }
  return nullptr;
}

// Expects Parse to have returned nullopt; without a parsed command it answers with the usage
// status and runs nothing.
int CommandLine::Run(Console& console, FileServices& files) {
  const Command* command = Parsed();
  if (command == nullptr) return kExitUsage;
  int status;
  try {
    status = command->run(console, files);
  } catch (const std::bad_alloc&) {
    // Where a command meets no memory outside the places that say so
    // themselves, it ends as they do, with the reason, not with an abort.
    console.Error(OutOfMemoryError().ToString());
    status = kExitFailed;
  }
  // The path out of memory comes through here as well, so Finish has the last word on the exit
  // status however the command ended.
  return console.Finish(status, command->telling);
}

}  // namespace quarlex
