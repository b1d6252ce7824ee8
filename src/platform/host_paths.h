// Paths in the host system's own form: the paths the program builds for the
// file services and the paths a user gives it, as opposed to the names
// stored in an archive (unpack/entry_names.h), whose separator is '\' on
// every system.
#ifndef QUARLEX_PLATFORM_HOST_PATHS_H_
#define QUARLEX_PLATFORM_HOST_PATHS_H_

#include <string_view>

namespace quarlex {

// The separator the program writes into host paths: '/' on POSIX, '\' on
// Windows.
#ifdef _WIN32
inline constexpr char kHostSeparator = '\\';
#else
inline constexpr char kHostSeparator = '/';
#endif

// True for the characters the host system takes as separators in a path:
// '/', and on Windows '\' as well. On POSIX a '\' is part of a name.
constexpr bool IsHostSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// The part of `path` after its last '\' or '/', or the whole of it when it
// holds neither: "a.txt" for "data\a.txt" and for "/c/client/a.txt". Both
// characters count on every system, so that it gives an archive name's last
// component as well as that of a path a name was joined into, whose last
// separator is the name's; a '\' inside the last component of a POSIX path
// is taken for a separator too.
constexpr std::string_view BaseName(std::string_view path) {
  const size_t last = path.find_last_of("\\/");
  return last == std::string_view::npos ? path : path.substr(last + 1);
}

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_HOST_PATHS_H_
