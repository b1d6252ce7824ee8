// Text on its way to a terminal.
//
// Entry names come from untrusted archives: a name holding an escape
// sequence could erase a line, move the cursor or set the terminal's title.
// Everything quarlex-cli prints for a person passes through here first;
// machine output (list --json) has its own escaping.
#ifndef QUARLEX_CLI_TERMINAL_TEXT_H_
#define QUARLEX_CLI_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace quarlex {

// `text` with every control character written as an escape, as tar -t
// does: \a \b \t \n \v \f \r by name, any other C0 control, DEL and the C1
// controls (U+0080 to U+009F) as a backslash and three octal digits of each
// byte ("\033"), and so is every byte that is not part of well-formed UTF-8.
// Printable UTF-8 is kept as it is. With Backslash::kEscape a '\' is
// written "\\" as well, so that an escape can be told from a name that
// holds one; text that carries '\' between entry components keeps it.
enum class Backslash { kKeep, kEscape };
std::string EscapeForTerminal(std::string_view text,
                              Backslash backslash = Backslash::kKeep);

// `name` with every '\' turned into '/' on POSIX, where the core's '\'
// between an entry's components is the system's '/'; unchanged on Windows.
std::string WithHostSeparators(std::string_view name);

// A path or entry name as the user reads it: on POSIX every '\' becomes
// '/' (the core joins entry names with '\', and on POSIX a name cannot hold
// a '\' of its own), then escaped for the terminal. In that order: escapes
// are written with '\', which the separators' turn would spoil, so text
// that already holds escapes must not come through here again.
std::string DisplayName(std::string_view name);

}  // namespace quarlex

#endif  // QUARLEX_CLI_TERMINAL_TEXT_H_
