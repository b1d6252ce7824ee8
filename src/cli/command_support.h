// What quarlex-cli's commands share: the user's paths, archives' tables,
// the name conversion and its warnings.
#ifndef QUARLEX_CLI_COMMAND_SUPPORT_H_
#define QUARLEX_CLI_COMMAND_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "cli/console.h"
#include "cli/name_warnings.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

// Threads for unpacking: one per core the process may run on, but no more
// than a disk's queue and a file system's locks reward.
int DefaultJobs();

// Every path the user typed goes through here before it is used, so that
// the system's own spelling of a path has one home.
std::string UserPath(std::string path);

bool EndsWithSeparator(const std::string& path);
// `path` ending in the host's separator.
std::string AsDirectory(std::string path);

// The last four characters of `text`, in lower case.
std::string FoldedEnd(const std::string& text);
// An existing regular file whose name ends in ".grf" in any case.
bool LooksLikeArchive(const std::string& arg);
// Names are matched without regard to case where the system does so.
bool FoldCase();
bool HasWildcard(const std::string& pattern);

// Why no archives were found in client directory `dir` (ending in a
// separator): it is missing, not a directory, or holds none; with a hint
// when it holds one in another letter case ("Data.grf", "EDATA000.GRF")
// where names are told apart by case.
std::string NoArchivesMessage(const std::string& dir);

// The archives `operands` name, for list, test and cat: a client directory
// (an existing directory, or a path ending in a separator) stands for its
// archives in the order unpack takes them; anything else is an archive.
// With `patterns`, the first operand is always taken, then existing
// directories and *.grf files, and the rest are patterns. A directory
// without archives is told on `console`, and nullopt returned.
struct ArchiveOperands {
  std::vector<std::string> archives;
  std::vector<std::string> patterns;
};
std::optional<ArchiveOperands> ExpandArchiveOperands(
    const std::vector<std::string>& operands, bool patterns, FileServices& files,
    Console& console);

// "1 file", "2 files".
std::string Plural(int64_t n, const char* one, const char* many);

// The name conversion of `code_page` with its warnings. A code page the
// system does not know is told on `console`; the caller exits with
// kExitUsage.
class Names {
 public:
  static std::unique_ptr<Names> Open(const std::string& code_page, Console& console);
  NameWarnings& warnings() { return warnings_; }
  // Tells what the conversion of `archive`'s names did that the user should
  // know, and starts afresh.
  void TellWarnings(const std::string& archive, Console& console);
  // A watch of its own over the same conversion, for one archive's names
  // converted on another thread while nothing else converts (the
  // conversion itself may keep state), and what it found.
  std::unique_ptr<NameWarnings> NewWarnings() {
    return std::make_unique<NameWarnings>(*converter_);
  }
  void TellWarnings(const std::string& archive, NameWarnings& warnings, Console& console);

 private:
  Names(std::unique_ptr<NameConverter> converter, std::string code_page)
      : converter_(std::move(converter)),
        warnings_(*converter_),
        code_page_(std::move(code_page)) {}
  std::unique_ptr<NameConverter> converter_;
  NameWarnings warnings_;
  std::string code_page_;
};

// An archive's table, its names in system text, and the open file. The
// names' warnings note the table (names joined by the conversion).
struct Table {
  std::unique_ptr<ReadableFile> file;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> names;
};
Result<Table> ReadTable(const std::string& path, FileServices& files,
                        NameWarnings& names);
// The same of an archive opened already.
Result<Table> ReadTable(std::unique_ptr<ReadableFile> file, NameWarnings& names);
// ReadTable in two steps, for a caller that starts work on the entries
// before their names are converted: the table with no names, then its
// names, on up to `threads` threads (ReadTable is the two in turn, on one).
Result<Table> ReadTableEntries(std::unique_ptr<ReadableFile> file);
void ConvertTableNames(Table& table, NameWarnings& names, int threads = 1);

}  // namespace quarlex

#endif  // QUARLEX_CLI_COMMAND_SUPPORT_H_
