/*
 * Turns what the user typed into archive paths, and opened archives into tables with readable
 * names. Operands are normalised, then each becomes an archive, a directory's archives or a
 * pattern; a table goes from open file to entries to converted names. Failures leave in two ways:
 * a bad operand or code page is told on the console here and comes back as nullopt or null, while
 * reading a table hands its error to the caller.
 */
#include "cli/command_support.h"

#include <algorithm>

#include "base/ascii.h"
#include "cli/user_paths.h"
#include "platform/host_paths.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "unpack/entry_names.h"
#include "unpack/unpack_archive.h"
#include "unpack/verify_tree.h"

namespace quarlex {

int DefaultJobs() { return DefaultJobs(UsableCpuCount()); }

std::string UserPath(std::string path) { return NormalizeUserPath(std::move(path)); }

// A final '\\' ends a directory's text on POSIX too, as JoinEntryPath takes
// it; on Windows UserPath has turned every '/' into one.
bool EndsWithSeparator(const std::string& path) {
  // The empty test must come first, since back() on an empty string is undefined.
  return !path.empty() && (path.back() == '\\' || IsHostSeparator(path.back()));
}

std::string AsDirectory(std::string path) {
  // "client/" stays as it is, while "client" gains the separator that lets a name be appended
  // directly.
  if (!EndsWithSeparator(path)) path += kHostSeparator;
  return path;
}

std::string FoldedEnd(const std::string& text) {
  // The size test keeps the unsigned subtraction from wrapping on short text: "ab" is taken whole,
  // "Data.GRF" from offset 4, giving ".grf".
  return ToAsciiLower(text.substr(text.size() < 4 ? 0 : text.size() - 4));
}

bool LooksLikeArchive(const std::string& arg) {
  // The text is tested first, so the file system is asked only about names that end right.
  return arg.size() >= 4 && FoldedEnd(arg) == ".grf" && IsRegularFilePath(arg);
}

bool FoldCase() { return kHostNameRules == NameRules::kWindows; }

bool HasWildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

namespace {

// A name unpack looks for: data.grf, or [egj]data000.grf to 899.
bool IsArchiveName(const std::string& name) {
  if (name == "data.grf") return true;
  // The length test makes every index below valid: letter at 0, "data" at 1 to 4, digits at 5 to
  // 7, ".grf" from 8. So "edata000.grf" passes and "edata900.grf" fails on its first digit. Only
  // lower case matches; the caller folds the name beforehand.
  return name.size() == 12 && (name[0] == 'e' || name[0] == 'g' || name[0] == 'j') &&
         name.compare(1, 4, "data") == 0 && name[5] >= '0' && name[5] <= '8' &&
         IsAsciiDigit(name[6]) && IsAsciiDigit(name[7]) &&
         name.compare(8, 4, ".grf") == 0;
}

}  // namespace

std::string NoArchivesMessage(const std::string& dir) {
  if (!PathExists(dir)) return "directory " + dir + " does not exist";
  if (!IsDirectoryPath(dir)) return dir + " is not a directory";
  std::string message = "no data.grf or numbered archives in " + dir;
  if (FoldCase()) return message;
  auto children = ListDirectory(dir);
  // A directory that can't be listed costs only the hint; the plain message still holds.
  if (!children.ok()) return message;
  std::vector<std::string> other_case;
  for (const DirectoryChild& child : *children) {
    const std::string lower = ToAsciiLower(child.name);
    if (lower != child.name && IsArchiveName(lower)) other_case.push_back(child.name);
  }
  if (other_case.empty()) return message;
  // Sorting makes the name shown independent of the listing's order: with "EDATA000.GRF" and
  // "Data.grf", the message names "Data.grf" and counts 1 more.
  std::sort(other_case.begin(), other_case.end());
  message += " (it holds '" + other_case.front() + "'" +
             (other_case.size() > 1 ? " and " + std::to_string(other_case.size() - 1) +
                                          " more in other letter cases"
                                    : "") +
             "; names here are told apart by case, and unpack looks for '" +
             ToAsciiLower(other_case.front()) + "': rename the archives in lower case)";
  return message;
}

std::optional<ArchiveOperands> ExpandArchiveOperands(
    const std::vector<std::string>& operands, bool patterns, FileServices& files,
    Console& console) {
  ArchiveOperands out;
  for (size_t i = 0; i < operands.size(); ++i) {
    const std::string path = UserPath(operands[i]);
    const bool directory = EndsWithSeparator(path) || IsDirectoryPath(path);
    // The first operand never becomes a pattern. A later "extra.grf" is an archive if that file
    // exists and a pattern otherwise.
    if (patterns && i > 0 && !directory && !LooksLikeArchive(path)) {
      // Patterns are kept as typed, without the path normalisation done for the tests above.
      out.patterns.push_back(operands[i]);
      continue;
    }
    if (!directory) {
      out.archives.push_back(path);
      continue;
    }
    const std::string dir = AsDirectory(path);
    // A path counted as a directory only for its final separator may not exist. It gets an empty
    // list instead of a search, so NoArchivesMessage below can tell the reason.
    auto found = IsDirectoryPath(dir)
                     ? FindArchives(dir, files)
                     : Result<std::vector<std::string>>(std::vector<std::string>());
    if (!found.ok()) {
      console.Error(found.error().ToString());
      return std::nullopt;
    }
    if (found->empty()) {
      console.Error(NoArchivesMessage(dir));
      // One directory without archives ends the whole expansion; archives gathered from earlier
      // operands are dropped.
      return std::nullopt;
    }
    for (const std::string& name : *found) out.archives.push_back(dir + name);
  }
  return out;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::unique_ptr<Names> Names::Open(const std::string& code_page, Console& console) {
  auto converter = NewNameConverter(code_page);
  if (!converter.ok()) {
    console.Error(converter.error().ToString());
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Names>(new Names(std::move(*converter), code_page));
}

void Names::TellWarnings(const std::string& archive, Console& console) {
  TellWarnings(archive, warnings_, console);
}

void Names::TellWarnings(const std::string& archive, NameWarnings& warnings,
                         Console& console) {
  for (const std::string& line :
       FormatNameWarnings(archive, code_page_, warnings.TakeReport())) {
    console.Error(line);
  }
}

Result<Table> ReadTable(const std::string& path, FileServices& files,
                        NameWarnings& names) {
  auto file = files.OpenForReading(path);
  if (!file.ok()) return file.error();
  return ReadTable(std::move(*file), names);
}

Result<Table> ReadTable(std::unique_ptr<ReadableFile> file, NameWarnings& names) {
  Result<Table> table = ReadTableEntries(std::move(file));
  // Names are converted only for a table that was read; otherwise the error passes through
  // untouched.
  if (table.ok()) ConvertTableNames(*table, names);
  return table;
}

Result<Table> ReadTableEntries(std::unique_ptr<ReadableFile> file) {
  auto entries = ReadArchiveDirectory(
      *file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  if (!entries.ok()) return entries.error();
  Table table;
  // The file is handed over only once the read has succeeded; on an error it is closed when this
  // function returns.
  table.file = std::move(file);
  table.entries = std::move(*entries);
  return table;
}

void ConvertTableNames(Table& table, NameWarnings& names, int threads) {
  table.names = names.ConvertAll(table.entries, threads);
  // Noting the table needs the converted names, so it follows the conversion.
  names.NoteTable(table.entries, table.names);
}

}  // namespace quarlex
