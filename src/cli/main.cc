// quarlex-cli: the archives from a terminal. `unpack` does what typing PATH
// into the window's text box and pressing Unpack does; `list`, `test` and
// `pack` inspect and build archives.
//
// Exit status: 0 when everything went well, 1 when an archive failed, 2 for
// bad usage.
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "cli/listing.h"
#include "cli/name_warnings.h"
#include "cli/pack_tree.h"
#include "cli/terminal_window.h"
#include "cli/user_paths.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/unpack_command.h"
#include "unpack/verify_archive.h"

#ifndef QUARLEX_VERSION
#define QUARLEX_VERSION "unknown"
#endif

namespace quarlex {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class Verbosity { kQuiet, kNormal, kVerbose };

// Threads for unpacking: one per core, but no more than a disk's queue and a
// file system's locks reward.
int DefaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

struct Options {
  Verbosity verbosity = Verbosity::kNormal;
  std::string code_page = std::string(kDefaultCodePage);
  std::string path;                   // unpack
  std::string directory;              // unpack -C
  std::string archive;                // list, pack
  std::vector<std::string> archives;  // test
  std::string tree;                   // pack
  bool json = false;                  // list
  int jobs = DefaultJobs();           // unpack
  bool skip_identical = false;        // unpack
};

void PrintError(const std::string& message) {
  std::fprintf(stderr, "quarlex-cli: %s\n", message.c_str());
}

// Tells what the name conversion of `archive` did that the user should know.
void PrintNameWarnings(const std::string& archive, const Options& options,
                       NameWarnings& names) {
  for (const std::string& line :
       FormatNameWarnings(archive, options.code_page, names.TakeReport())) {
    PrintError(line);
  }
}

// Paths as the user reads them: the core joins names with '\', which the
// file services map to '/'.
std::string ForDisplay(std::string path) {
#ifndef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  return path;
}

void OnInterrupt(int) { TerminalWindow::RequestStop(); }

// Width of the terminal on stderr; 0 when unknown.
int TerminalColumns() {
#ifdef TIOCGWINSZ
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
#endif
  return 0;
}

int RunUnpack(const Options& options, FileServices& files,
              NameWarnings& names) {
  const bool quiet = options.verbosity == Verbosity::kQuiet;
  const bool live = !quiet && ::isatty(STDERR_FILENO);
  TerminalWindow window(options.path, stderr, live, TerminalColumns());
  UnpackContext context{&window, &files, &names, {}};
  context.options.jobs = options.jobs;
  context.options.skip_identical = options.skip_identical;
  if (!options.directory.empty()) {
    std::string dir = options.directory;
    if (!IsPathSeparator(dir.back(), context.options.rules)) dir += '/';
    context.options.output_directory = dir;
  }
  if (options.verbosity == Verbosity::kVerbose) {
    context.options.on_file_written = [&](const std::string& path,
                                          const ArchiveEntry& entry) {
      window.ClearLine();
      std::printf("%s\n", ForDisplay(path).c_str());
      window.AddBytes(entry.Size);
    };
  } else {
    context.options.on_file_written = [&](const std::string&,
                                          const ArchiveEntry& entry) {
      window.AddBytes(entry.Size);
    };
  }
  std::signal(SIGINT, OnInterrupt);
  CommandResult result =
      RunUnpackCommand(context, [&](const ArchiveOutcome& outcome) {
        window.ArchiveDone();
        if (!quiet) std::printf("%s\n", window.status().c_str());
        std::fflush(stdout);
        PrintNameWarnings(outcome.archive_name, options, names);
        if (!outcome.status.ok()) PrintError(outcome.status.error().ToString());
      });
  std::signal(SIGINT, SIG_DFL);
  window.ClearLine();
  if (result.error) {
    // A probe that failed ends the command with that name's error text.
    if (!quiet) std::printf("%s\n", window.status().c_str());
    PrintError(result.error->ToString());
  }
  if (!result.ok() && !options.path.empty() &&
      !IsPathSeparator(options.path.back(), context.options.rules)) {
    std::error_code error;
    if (std::filesystem::is_directory(FilesystemPath(options.path), error)) {
      PrintError("'" + options.path + "' is a directory: end it with a " +
                 "separator to unpack the client in it");
    }
  }
  if (result.closing_status && !quiet) {
    std::printf("%s\n", result.closing_status->c_str());
  }
  return result.ok() ? kExitOk : kExitFailed;
}

// Reads the table of `path`, with the names in system text.
struct Table {
  std::unique_ptr<ReadableFile> file;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> names;
};

Result<Table> ReadTable(const std::string& path, FileServices& files,
                        NameConverter& names) {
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

int RunList(const Options& options, FileServices& files, NameWarnings& names) {
  auto table = ReadTable(options.archive, files, names);
  if (!table.ok()) {
    PrintError(table.error().ToString());
    return kExitFailed;
  }
  const std::string text = options.json
                               ? FormatListingJson(table->entries, table->names)
                               : FormatListing(table->entries, table->names);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  PrintNameWarnings(options.archive, options, names);
  return kExitOk;
}

int RunTest(const Options& options, FileServices& files, NameWarnings& names) {
  int status = kExitOk;
  for (const std::string& path : options.archives) {
    auto file = files.OpenForReading(path);
    if (!file.ok()) {
      PrintError(file.error().ToString());
      status = kExitFailed;
      continue;
    }
    auto report = VerifyArchive(**file, &names);
    if (!report.ok()) {
      PrintError(path + ": " + report.error().ToString());
      status = kExitFailed;
      continue;
    }
    for (const EntryProblem& p : report->problems) {
      std::fprintf(stderr, "%s: entry %d '%s': %s\n", path.c_str(), p.index,
                   p.name.c_str(), p.error.ToString().c_str());
    }
    if (!report->ok()) status = kExitFailed;
    if (options.verbosity != Verbosity::kQuiet) {
      std::printf("%s: %s, %d entries, %d files decoded, %zu bad\n",
                  path.c_str(), report->ok() ? "ok" : "BAD", report->entries,
                  report->files_decoded, report->problems.size());
      std::fflush(stdout);
    }
    PrintNameWarnings(path, options, names);
  }
  return status;
}

int RunPack(const Options& options, FileServices& files) {
  std::error_code error;
  if (!std::filesystem::is_directory(FilesystemPath(options.tree), error)) {
    PrintError("pack: '" + options.tree + "' is not a directory");
    return kExitUsage;
  }
  auto entries = CollectTree(FilesystemPath(options.tree), options.code_page,
                             FilesystemPath(options.archive));
  if (!entries.ok()) {
    PrintError(entries.error().ToString());
    return kExitFailed;
  }
  if (entries->empty()) {
    PrintError("pack: '" + options.tree + "' holds nothing to pack");
    return kExitFailed;
  }
  auto image = BuildArchive(*entries);
  if (!image.ok()) {
    PrintError(image.error().ToString());
    return kExitFailed;
  }
  Status written = files.ReplaceFile(options.archive, *image);
  if (!written.ok()) {
    PrintError(written.error().ToString());
    return kExitFailed;
  }
  if (options.verbosity != Verbosity::kQuiet) {
    std::printf("%s: %zu entries, %zu bytes\n", options.archive.c_str(),
                entries->size(), image->size());
  }
  return kExitOk;
}

}  // namespace

int Main(int argc, char** argv) {
  Options options;
  CLI::App app{"Unpacks, lists, checks and builds .grf game data archives.",
               "quarlex-cli"};
  app.set_version_flag("--version", "quarlex-cli " QUARLEX_VERSION);
  app.require_subcommand(1);

  auto add_verbosity = [&](CLI::App* command) {
    command->add_flag_callback(
        "-v,--verbose", [&] { options.verbosity = Verbosity::kVerbose; },
        "List each file as it is written");
    command->add_flag_callback(
        "-q,--quiet", [&] { options.verbosity = Verbosity::kQuiet; },
        "Print nothing but errors");
  };
  auto add_code_page = [&](CLI::App* command) {
    command
        ->add_option("--codepage", options.code_page,
                     "Code page of the archives' names: a name such as "
                     "CP949 or UTF-8, or a number such as 949")
        ->capture_default_str();
  };

  CLI::App* unpack = app.add_subcommand(
      "unpack",
      "Unpack a client directory (PATH ends in '/' or '\\'): data.grf, then "
      "edata/jdata/gdata 000 to 899; or the one archive PATH names");
  unpack->alias("x");
  unpack->add_option("PATH", options.path, "Client directory or archive")
      ->required();
  unpack
      ->add_option("-C,--directory", options.directory,
                   "Write FS.log, directories and files under DIR instead")
      ->option_text("DIR")
      ->check(
          [](const std::string& dir) -> std::string {
            std::error_code error;
            return std::filesystem::is_directory(
                       FilesystemPath(NormalizeUserPath(dir)), error)
                       ? std::string()
                       : "Directory does not exist: " + dir;
          },
          "DIR");
  unpack
      ->add_option("-j,--jobs", options.jobs,
                   "Threads that decode and write at once; the result is the "
                   "same with any number")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  unpack->add_flag("--skip-identical", options.skip_identical,
                   "Leave files whose content already equals the archive's as "
                   "they are (compared by size, then bytes)");
  add_code_page(unpack);
  add_verbosity(unpack);

  CLI::App* list = app.add_subcommand("list", "List an archive's table");
  list->alias("l");
  list->add_option("ARCHIVE", options.archive, "Archive to list")->required();
  list->add_flag("--json", options.json, "Print a JSON array of the entries");
  add_code_page(list);

  CLI::App* test = app.add_subcommand(
      "test", "Decode every file of the archives in memory; write nothing");
  test->alias("t");
  test->add_option("ARCHIVE", options.archives, "Archives to check")
      ->required();
  add_code_page(test);
  add_verbosity(test);

  CLI::App* pack =
      app.add_subcommand("pack", "Build an archive from a directory tree");
  pack->add_option("DIR", options.tree, "Directory to pack")->required();
  pack->add_option("ARCHIVE", options.archive, "Archive to write")->required();
  add_code_page(pack);
  pack->add_flag_callback(
      "-q,--quiet", [&] { options.verbosity = Verbosity::kQuiet; },
      "Print nothing but errors");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every real parse error is bad usage.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  // Every path the user gave, in the host's separators.
  for (std::string* path : {&options.path, &options.directory, &options.archive,
                            &options.tree}) {
    *path = NormalizeUserPath(std::move(*path));
  }
  for (std::string& path : options.archives) {
    path = NormalizeUserPath(std::move(path));
  }

  auto converter = NewNameConverter(options.code_page);
  if (!converter.ok()) {
    PrintError(converter.error().ToString());
    return kExitUsage;
  }
  NameWarnings names(**converter);
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  if (pack->parsed()) return RunPack(options, *files);
  if (unpack->parsed()) return RunUnpack(options, *files, names);
  if (list->parsed()) return RunList(options, *files, names);
  return RunTest(options, *files, names);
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
