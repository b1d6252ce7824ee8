// Archive entry names as paths: which names are refused, and the parts of a
// name that the status line and the Unpack command need.
//
// A name is relative to the target directory. Anything that could make it
// reach outside that directory, or name something other than a plain file
// there, is refused before a path is built from it. The checks work on
// components (split on both '\' and '/'), never on string prefixes, so
// "..x" or "a.b" are fine while "a\..\b" and "a/../b" are not.
#ifndef QUARLEX_UNPACK_ENTRY_NAMES_H_
#define QUARLEX_UNPACK_ENTRY_NAMES_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/host_paths.h"

namespace quarlex {

// Which file system's rules a name must obey. Both sets are available on
// every host so that each can be tested anywhere.
enum class NameRules {
  // Refuses a ".." component, a rooted name, a drive prefix ("C:") and the
  // device prefixes ("\\?\", "\\.\", rooted anyway).
  kPosix,
  // kPosix, plus a ':' anywhere, a reserved device name as a component (CON,
  // PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9 and COM or LPT with
  // a superscript 1, 2 or 3, in any case, with any extension)
  // and a component ending in '.' or ' ', which Windows would silently strip.
  kWindows,
};

#ifdef _WIN32
inline constexpr NameRules kHostNameRules = NameRules::kWindows;
#else
inline constexpr NameRules kHostNameRules = NameRules::kPosix;
#endif

// Ok when `name` may be used as a path under the target directory; otherwise
// an Error whose reason says which rule it breaks.
Status CheckEntryName(std::string_view name, NameRules rules = kHostNameRules);

// True for the characters that separate the components of an entry name
// under `rules`: '\' always, and '/' as well under kPosix. (Host paths have
// their own: IsHostSeparator in platform/host_paths.h.)
bool IsEntryNameSeparator(char c, NameRules rules = kHostNameRules);

// A path's spelling reduced to what tells files apart: components split on
// '\' and '/', empty and "." components left out, joined by '/', with a
// leading '/' when the path is rooted, and ASCII letters upper-cased under
// kWindows. Two spellings with different keys may still reach one file
// through links or a file system that folds case; equal keys always do
// under those rules.
std::string PathKey(std::string_view path, NameRules rules = kHostNameRules);

// PathKey under the Windows rules, with every character that a case-folding
// file system may fold beyond ASCII made alike: exFAT and NTFS fold by a
// table of their own that reaches Latin, Greek, Cyrillic, Armenian,
// Georgian, Glagolitic, Cherokee and the full-width forms. Each such
// character becomes one placeholder, except the two that fold into ASCII
// (long s and dotless i), so two paths that a folding file system may take
// for one file always share this key; Hangul, kana and CJK ideographs have
// no case and are kept as they are. Paths with different keys never reach
// one file but through links.
std::string FoldedPathKey(std::string_view path);

// True when the two paths name the same file as far as their text tells:
// their PathKeys are equal (an empty path equals only another empty path).
bool SamePath(std::string_view a, std::string_view b, NameRules rules = kHostNameRules);

// The path of archive name `name` under `directory`, in the host's own
// separators: `directory` (a text the user gave, normally ending in a
// separator; no separator is inserted) with a final '\' or '/' turned into
// the host's, followed by `name` with each '\' and '/' turned into the
// host's. Other characters of `directory` are kept as they are: on POSIX a
// '\' inside a directory's own name is part of that name.
std::string JoinEntryPath(std::string_view directory, std::string_view name);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_ENTRY_NAMES_H_
