// RunUnpackCommand: what the Unpack button does.
#ifndef QUARLEX_UNPACK_UNPACK_COMMAND_H_
#define QUARLEX_UNPACK_UNPACK_COMMAND_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "unpack/unpack_archive.h"

namespace quarlex {

struct ArchiveOutcome {
  std::string archive_name;
  Status status;
};

struct CommandResult {
  // One per archive that was unpacked or failed, in order; the last one is
  // the failure when the command failed.
  std::vector<ArchiveOutcome> archives;
  // The closing status text, when the command ended without a failure.
  std::optional<std::string> closing_status;
  // A failure outside any archive's run (e.g. an existence test the system
  // could not answer). The button is restored all the same.
  std::optional<Error> error;

  bool ok() const;
};

// Reads Text1, unpacks the client directory (text ending in '\' or '/') or
// the single archive it names, and restores the button. `on_archive_done` is
// called after each archive's run.
CommandResult RunUnpackCommand(
    UnpackContext& context,
    const std::function<void(const ArchiveOutcome&)>& on_archive_done = {});

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_UNPACK_COMMAND_H_
