#include "cli/cat_command.h"

#include <algorithm>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "archive/decompress.h"
#include "cli/command_support.h"
#include "cli/patterns.h"
#include "unpack/verify_tree.h"

namespace quarlex {

int RunCatCommand(const CatCommandOptions& options, Console& console,
                  FileServices& files) {
#ifdef _WIN32
  _setmode(1, _O_BINARY);  // the bytes as stored, no CR added
#endif
  std::unique_ptr<Names> names = Names::Open(options.code_page, console);
  if (!names) return kExitUsage;
  std::optional<ArchiveOperands> operands =
      ExpandArchiveOperands({options.archive}, /*patterns=*/false, files, console);
  if (!operands) return kExitFailed;
  // Every archive's table: in a client directory a later archive's file
  // replaces an earlier one's, as unpack leaves it.
  std::vector<Table> tables;
  for (const std::string& path : operands->archives) {
    auto table = ReadTable(path, files, names->warnings());
    if (!table.ok()) {
      console.Error(table.error().ToString());
      return kExitFailed;
    }
    tables.push_back(std::move(*table));
  }
  int status = kExitOk;
  for (const std::string& member : options.members) {
    // A plain name gives the entry an unpack leaves at that path: the last
    // one of that name. A pattern gives every match, in table order.
    std::vector<std::pair<size_t, size_t>> picked;  // archive, entry
    bool names_directory = false;
    for (size_t t = 0; t < tables.size(); ++t) {
      const Table& table = tables[t];
      for (size_t i = 0; i < table.entries.size(); ++i) {
        if (!MatchPattern(member, table.names[i], FoldCase())) continue;
        if (table.entries[i].Kind == kEntryFile) {
          picked.emplace_back(t, i);
        } else if (table.entries[i].Kind == kEntryDirectory) {
          names_directory = true;
        }
      }
    }
    if (!HasWildcard(member) && picked.size() > 1) {
      picked.erase(picked.begin(), picked.end() - 1);
    }
    const std::string& shown = UserPath(options.archive);
    if (picked.empty()) {
      console.Error(shown + (names_directory
                                 ? ": '" + member + "' is a directory entry, not a file"
                                 : ": no file entry '" + member + "'"));
      status = kExitFailed;
      continue;
    }
    for (const auto& [t, i] : picked) {
      if (console.StopRequested()) return status;
      Table& table = tables[t];
      const ArchiveEntry& e = table.entries[i];
      if (!HasData(e)) continue;
      Status s = StreamEntry(*table.file, e, [&](std::span<const uint8_t> piece) {
        console.Out(
            std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        if (console.StopRequested()) {
          return Status(Error{"write", "standard output", "stopped"});
        }
        return Status::Ok();
      });
      if (console.StopRequested()) return status;
      if (!s.ok()) {
        console.Error(operands->archives[t] + ": entry '" + table.names[i] +
                      "': " + s.error().ToString());
        status = kExitFailed;
      }
    }
  }
  console.Flush();
  return status;
}

}  // namespace quarlex
