// Picking archive members by shell-style patterns, as tar and unzip do.
#ifndef QUARLEX_CLI_PATTERNS_H_
#define QUARLEX_CLI_PATTERNS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quarlex {

// True when `pattern` matches all of `name`. '*' matches any run of
// characters, separators included; '?' one character (a whole UTF-8
// sequence); "[...]" one character of a set of bytes, with ranges ("a-z")
// and "!" or "^" first for the complement. '/' and '\' are both separators
// and match each other, in the pattern and in the name alike, so
// "data/*.gat" matches the stored name "data\prontera.gat". With
// `fold_case`, ASCII letters match either case.
bool MatchPattern(std::string_view pattern, std::string_view name,
                  bool fold_case);

// The members a command works on: those that an include pattern selects
// (all of them when there is none) and no exclude pattern does. A pattern
// selects a name it matches, and everything under a directory name it
// matches ("data" selects "data\a.txt"). An exclude pattern without a
// separator also selects a name one of whose components it matches, so
// "Thumbs.db" excludes "data\Thumbs.db". Separators that end a pattern
// are ignored: "data/" is the directory "data".
class MemberSelector {
 public:
  MemberSelector(std::vector<std::string> includes,
                 std::vector<std::string> excludes, bool fold_case);

  // Whether `name` is picked; remembers which include patterns matched.
  bool Selects(std::string_view name);
  // The same answer, remembering nothing: safe from several threads.
  bool Picks(std::string_view name) const;
  // The include patterns that have not selected any name yet, as given.
  std::vector<std::string> Unmatched() const;
  bool HasIncludes() const { return !includes_.empty(); }
  bool HasPatterns() const { return !includes_.empty() || !excludes_.empty(); }

 private:
  std::vector<std::string> given_includes_;
  std::vector<std::string> includes_;  // trailing separators dropped
  std::vector<std::string> excludes_;
  std::vector<bool> matched_;
  bool fold_case_;
};

}  // namespace quarlex

#endif  // QUARLEX_CLI_PATTERNS_H_
