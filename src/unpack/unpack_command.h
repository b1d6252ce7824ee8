// RunUnpackCommand: what the Unpack button does.
#ifndef QUARLEX_UNPACK_UNPACK_COMMAND_H_
#define QUARLEX_UNPACK_UNPACK_COMMAND_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // Directory mode found no archive to unpack, with the directory as the
  // path: the reason is "not found" (no directory is there), "no data.grf
  // or numbered archives", or the system's, when the directory could not be
  // looked at.
  std::optional<Error> nothing_found;

  bool ok() const;
};

// Which characters of a path the user typed separate its components.
enum class TypedPathSeparators {
  // The window's text box. Under NameRules::kWindows only '\'. Under
  // NameRules::kPosix '/', and '\' only as the text's last character, where
  // it asks for directory mode: elsewhere a '\' belongs to a name, as the
  // system reads it ("client\sub/" is the directory "client\sub").
  kTextBox,
  // A path given on a command line: as kTextBox, except that under
  // NameRules::kWindows '/' separates as well, as the system takes it.
  kCommandLine,
};

// True when `text` names a directory: its last character is a separator.
bool NamesDirectory(std::string_view text, NameRules rules,
                    TypedPathSeparators separators = TypedPathSeparators::kTextBox);

// The length of the directory part of a typed archive path: the characters
// up to and including its last separator, 0 when it holds none.
size_t DirectoryPartLength(
    std::string_view text, NameRules rules,
    TypedPathSeparators separators = TypedPathSeparators::kTextBox);

// What the Unpack button does: disables the button, reads Text1, unpacks
// the client directory it names (a text ending in a separator, see
// NamesDirectory) or the single archive it names, shows the closing status
// text when nothing failed, and restores the button. The separators follow
// UnpackOptions::rules and `separators`.
//
// Directory mode probes "data.grf", then edata/jdata/gdata 000 to 899, each
// in the directory Text1 names at the moment of the probe (joined with
// JoinEntryPath, so the probe's path is in the host's separators), and stops
// at the first archive that fails. Single-file mode splits the text after
// its last separator (DirectoryPartLength), puts the directory part into
// Text1 and unpacks the rest.
// An existence test that the system cannot answer ends the command as a
// failed archive does, with the probed name's " : Error, Unpacking Aborted"
// in the status line and the reason in CommandResult::error.
// A scan that found no archive at all ends, instead of the closing text,
// with "directory not found: D" when no directory is at D (Text1 as it then
// reads) and "no data.grf or numbered archives in D" otherwise, and with
// CommandResult::nothing_found.
//
// When an archive's run or an existence test fails, and when the directory
// could not be looked at, the status line's tool tip gives the reason as
// Error::ToString spells it (operation, path, system error), as quarlex-cli
// prints it.
//
// `on_archive_done` is called after each archive's run, while the status
// line still shows that run's final text.
CommandResult RunUnpackCommand(
    UnpackContext& context,
    const std::function<void(const ArchiveOutcome&)>& on_archive_done = {},
    TypedPathSeparators separators = TypedPathSeparators::kTextBox);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_UNPACK_COMMAND_H_
