// Picking archive members and leaving out files by shell-style patterns, as
// tar does: one pattern language for unpack, list, cat and pack.
#ifndef QUARLEX_CLI_PATTERNS_H_
#define QUARLEX_CLI_PATTERNS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarlex {

// A shell pattern, matched on characters of system text (UTF-8), not on
// bytes. '*' matches any run of characters, separators included; '?' one
// character; "[...]" one character of a set of characters, ranges ("a-z",
// "가-힣") and classes ("[:alpha:]", "[:digit:]" and the other POSIX
// classes, by Unicode's classification), with "!" or "^" first for the
// complement and "]" first standing for itself. A '[' that no ']' closes,
// and a set that names an unknown class, match nothing but themselves and
// nothing at all respectively. There is no escape character: "[*]" matches
// a '*'. '/' and '\' are both separators and match each other, in the
// pattern and in the name alike, so "data/*.gat" matches the stored name
// "data\prontera.gat". A byte that begins no well-formed UTF-8 sequence is
// a character of its own, matched by the same byte, '?', '*' and a
// complemented set. With `fold_case`, letters match either case.
class Pattern {
 public:
  Pattern(std::string_view text, bool fold_case);

  // The pattern matches all of `name`.
  bool Matches(std::string_view name) const;
  // It matches `name` or one of the directories `name` lies in ("data"
  // matches "data\a.txt").
  bool MatchesNameOrParent(std::string_view name) const;
  // As tar's --exclude takes it: the pattern matches `name`, one of the
  // directories it lies in, or any of these with leading components left
  // off, so "Thumbs.db" matches "data\Thumbs.db" and "lua/*.bin" matches
  // "data\lua\a.bin". A pattern that begins with a separator is anchored at
  // the top: "/tmp" matches "tmp" and "tmp\a", not "src\tmp".
  bool MatchesExclusion(std::string_view name) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// Pattern(pattern, fold_case).Matches(name).
bool MatchPattern(std::string_view pattern, std::string_view name, bool fold_case);

// Pattern(pattern, fold_case).MatchesExclusion(name), the separators that
// end the pattern dropped (as MemberSelector drops them).
bool MatchesExclusion(std::string_view pattern, std::string_view name, bool fold_case);

// The members a command works on: those that an include pattern selects
// (all of them when there is none) and no exclude pattern does. An include
// pattern selects a name it matches and everything under a directory name
// it matches (MatchesNameOrParent); an exclude pattern works as tar's
// --exclude does (MatchesExclusion). Separators that end a pattern are
// ignored: "data/" is the directory "data".
class MemberSelector {
 public:
  MemberSelector(std::vector<std::string> includes, std::vector<std::string> excludes,
                 bool fold_case);

  // Whether `name` is picked; remembers which include patterns matched.
  bool Selects(std::string_view name);
  // The same answer, remembering nothing: safe from several threads.
  bool Picks(std::string_view name) const;
  // Whether an exclude pattern leaves `name` out.
  bool Excludes(std::string_view name) const;
  // The include patterns that have not selected any name yet, as given.
  std::vector<std::string> Unmatched() const;
  bool HasIncludes() const { return !includes_.empty(); }
  bool HasPatterns() const { return !includes_.empty() || !excludes_.empty(); }

 private:
  std::vector<std::string> given_includes_;
  std::vector<Pattern> includes_;  // trailing separators dropped
  std::vector<Pattern> excludes_;
  std::vector<bool> matched_;
};

}  // namespace quarlex

#endif  // QUARLEX_CLI_PATTERNS_H_
