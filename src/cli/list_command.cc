#include "cli/list_command.h"

#include "cli/command_support.h"
#include "cli/listing.h"
#include "cli/terminal_text.h"

namespace quarlex {

int RunListCommand(const ListCommandOptions& options, Console& console,
                   FileServices& files) {
  std::unique_ptr<Names> names = Names::Open(options.code_page, console);
  if (!names) return kExitUsage;
  int status = kExitOk;
  std::vector<std::string> json;
  bool first = true;
  for (const std::string& given : options.archives) {
    if (console.StopRequested()) break;
    const std::string path = UserPath(given);
    auto table = ReadTable(path, files, names->warnings());
    if (!table.ok()) {
      console.Error(table.error().ToString());
      status = kExitFailed;
      continue;
    }
    if (options.json) {
      json.push_back(FormatListingJson(table->entries, table->names, path));
      continue;
    }
    if (options.archives.size() > 1) {
      if (!first) console.Out("\n");
      console.OutLine(DisplayName(path) + ":");
    }
    first = false;
    console.Out(FormatListing(table->entries, table->names, {.human = options.human}));
    console.Flush();
    names->TellWarnings(path, console);
  }
  if (options.json) console.Out(JoinListingJson(json));
  console.Flush();
  return status;
}

}  // namespace quarlex
