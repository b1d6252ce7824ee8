// The paths a user gives quarlex-cli, as the program's text (UTF-8) and in
// the separators of the system the program runs on.
#ifndef QUARLEX_CLI_USER_PATHS_H_
#define QUARLEX_CLI_USER_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarlex {

// `path` with every separator in the host's own form. On Windows '/'
// separates components as '\' does ("Z:/games/client/data.grf" is the file
// data.grf in Z:\games\client) and becomes '\'; on POSIX a '\' is part of a
// name and the path is returned as it is.
std::string NormalizeUserPath(std::string path);

// UTF-16 text (a command-line argument on Windows) as UTF-8. Fails for a
// surrogate that is not part of a pair, which no UTF-8 text can carry.
Result<std::string> Utf16ToUtf8(std::u16string_view text);

// Every argument of a UTF-16 command line as UTF-8, or the first that
// cannot be represented.
Result<std::vector<std::string>> ArgumentsAsUtf8(
    const std::vector<std::u16string_view>& arguments);

}  // namespace quarlex

#endif  // QUARLEX_CLI_USER_PATHS_H_
