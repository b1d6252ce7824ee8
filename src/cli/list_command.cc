/*
 * Prints the tables of one or more archives in one of three forms: bare names, JSON, or an aligned
 * listing. Each archive is read, narrowed to the entries the patterns pick, and then printed at
 * once, except for JSON, which is gathered and written after the loop. An archive that cannot be
 * read makes the status a failure, but the ones after it are still listed.
 */
#include "cli/list_command.h"

#include "cli/command_support.h"
#include "cli/listing.h"
#include "cli/patterns.h"
#include "cli/terminal_text.h"
#include "platform/host_paths.h"
#include "unpack/entry_names.h"

namespace quarlex {

int RunListCommand(const ListCommandOptions& options, Console& console,
                   FileServices& files) {
  std::unique_ptr<Names> names = Names::Open(options.code_page, console);
  if (!names) return kExitUsage;
  std::optional<ArchiveOperands> operands =
      ExpandArchiveOperands(options.archives, /*patterns=*/true, files, console);
  if (!operands) return kExitFailed;
  MemberSelector selector(operands->patterns, {}, FoldCase());
  int status = kExitOk;
  std::vector<std::string> json;
  bool first = true;
  for (const std::string& path : operands->archives) {
    if (console.StopRequested()) break;
    auto table = ReadTable(path, files, names->warnings());
    if (!table.ok()) {
      console.Error(table.error().ToString());
      status = kExitFailed;
      continue;
    }
    if (selector.HasPatterns()) {
      // The entries the patterns pick, as unpack picks them.
      Table picked;
      // Entries and names are copied in pairs, because the code below matches them by index.
      for (size_t i = 0; i < table->entries.size(); ++i) {
        if (!selector.Selects(table->names[i])) continue;
        picked.entries.push_back(table->entries[i]);
        picked.names.push_back(table->names[i]);
      }
      table->entries = std::move(picked.entries);
      table->names = std::move(picked.names);
    }
    if (options.names) {
      for (size_t i = 0; i < table->entries.size(); ++i) {
        std::string name = DisplayName(table->names[i]);
        if (table->entries[i].Kind == kEntryDirectory) name += kHostSeparator;
        console.OutLine(name);
      }
      console.Flush();
      names->TellWarnings(path, console);
      continue;
    }
    if (options.json) {
      // Held back because the objects of all archives form one array, whose brackets and commas
      // depend on what the others gave.
      json.push_back(FormatListingJson(table->entries, table->names, path));
      continue;
    }
    if (operands->archives.size() > 1) {
      if (!first) console.Out("\n");
      console.OutLine(DisplayName(path) + ":");
    }
    // Cleared only once a listing is due, so an unreadable first archive leaves no blank line
    // above the next one.
    first = false;
    console.Out(FormatListing(table->entries, table->names, {.human = options.human}));
    console.Flush();
    names->TellWarnings(path, console);
  }
  if (options.json) console.Out(JoinListingJson(json));
  console.Flush();
  // Skipped after a failed read, since the pattern might have matched in the archive that could
  // not be read.
  if (status == kExitOk) {
    for (const std::string& pattern : selector.Unmatched()) {
      console.Error("'" + pattern + "' matched no entry in the archives");
      status = kExitFailed;
    }
  }
  return status;
}

}  // namespace quarlex
