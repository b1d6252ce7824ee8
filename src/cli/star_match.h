// The '*' of shell patterns, shared by quarlex-cli's two pattern dialects
// (member patterns, pack's exclusions): a star takes nothing at first, and
// one more character each time what follows it fails to match.
#ifndef QUARLEX_CLI_STAR_MATCH_H_
#define QUARLEX_CLI_STAR_MATCH_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarlex {

// Where matching goes on after one pattern element has matched: just past
// the element in the pattern and past what it matched in the text.
struct MatchStep {
  size_t pattern;
  size_t text;
};

// True when `pattern` matches all of `text`. `step(p, t)` matches the
// element at pattern[p], never a '*', against the text at t (nullopt when
// it does not match); `star_takes(c)` tells whether a star may take the
// character c.
template <typename Step, typename StarTakes>
bool MatchWithStars(std::string_view pattern, std::string_view text,
                    Step step, StarTakes star_takes) {
  size_t p = 0, t = 0;
  // The last '*' seen and the text position it was tried against.
  std::optional<size_t> star_p;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (std::optional<MatchStep> next = step(p, t)) {
        p = next->pattern;
        t = next->text;
        continue;
      }
    }
    if (!star_p || !star_takes(text[star_t])) return false;
    p = *star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace quarlex

#endif  // QUARLEX_CLI_STAR_MATCH_H_
