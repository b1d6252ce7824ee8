#include "cli/patterns.h"

#include <optional>

#include "cli/star_match.h"

namespace quarlex {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

char Fold(char c, bool fold_case) {
  if (fold_case && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

bool SameChar(char p, char n, bool fold_case) {
  if (IsSeparator(p)) return IsSeparator(n);
  return Fold(p, fold_case) == Fold(n, fold_case);
}

// Bytes of the character that begins at `text[i]`: a whole UTF-8 sequence,
// or one byte that begins none.
size_t CharLength(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + length > text.size()) return 1;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Matches the set that begins at pattern[p] ('[') against byte `c`. Returns
// the index just past the set, or nullopt when the set is not closed (the
// '[' is then an ordinary character).
std::optional<size_t> MatchSet(std::string_view pattern, size_t p, char c,
                               bool fold_case, bool& matched) {
  size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    char low = pattern[i];
    char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      i += 3;
    } else {
      ++i;
    }
    const auto u = static_cast<unsigned char>(Fold(c, fold_case));
    const auto lo = static_cast<unsigned char>(Fold(low, fold_case));
    const auto hi = static_cast<unsigned char>(Fold(high, fold_case));
    if ((lo <= u && u <= hi) || (IsSeparator(low) && low == high && IsSeparator(c))) {
      found = true;
    }
  }
  if (i >= pattern.size()) return std::nullopt;
  matched = found != negate;
  return i + 1;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view name,
                  bool fold_case) {
  auto step = [&](size_t p, size_t n) -> std::optional<MatchStep> {
    const char c = pattern[p];
    if (c == '?') return MatchStep{p + 1, n + CharLength(name, n)};
    if (c == '[') {
      bool matched = false;
      if (auto next = MatchSet(pattern, p, name[n], fold_case, matched)) {
        if (!matched) return std::nullopt;
        return MatchStep{*next, n + 1};
      }
    }
    if (!SameChar(c, name[n], fold_case)) return std::nullopt;
    return MatchStep{p + 1, n + 1};
  };
  return MatchWithStars(pattern, name, step, [](char) { return true; });
}

namespace {

// "data/" names the directory "data", as tar takes it: the separators that
// end a pattern are dropped (all but a pattern's only character).
std::vector<std::string> WithoutTrailingSeparators(std::vector<std::string> patterns) {
  for (std::string& p : patterns) {
    while (p.size() > 1 && IsSeparator(p.back())) p.pop_back();
  }
  return patterns;
}

}  // namespace

MemberSelector::MemberSelector(std::vector<std::string> includes,
                               std::vector<std::string> excludes,
                               bool fold_case)
    : given_includes_(includes),
      includes_(WithoutTrailingSeparators(std::move(includes))),
      excludes_(WithoutTrailingSeparators(std::move(excludes))),
      matched_(includes_.size(), false),
      fold_case_(fold_case) {}

namespace {

// `pattern` matches `name` or one of the directories it lies in.
bool MatchesNameOrParent(std::string_view pattern, std::string_view name,
                         bool fold_case) {
  if (MatchPattern(pattern, name, fold_case)) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (IsSeparator(name[i]) && MatchPattern(pattern, name.substr(0, i), fold_case)) {
      return true;
    }
  }
  return false;
}

bool MatchesComponent(std::string_view pattern, std::string_view name,
                      bool fold_case) {
  size_t begin = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (MatchPattern(pattern, name.substr(begin, i - begin), fold_case)) return true;
      begin = i + 1;
    }
  }
  return false;
}

bool HasSeparator(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos;
}

}  // namespace

bool MemberSelector::Selects(std::string_view name) {
  for (const std::string& pattern : excludes_) {
    if (MatchesNameOrParent(pattern, name, fold_case_)) return false;
    if (!HasSeparator(pattern) && MatchesComponent(pattern, name, fold_case_)) {
      return false;
    }
  }
  if (includes_.empty()) return true;
  bool selected = false;
  for (size_t i = 0; i < includes_.size(); ++i) {
    if (MatchesNameOrParent(includes_[i], name, fold_case_)) {
      matched_[i] = true;
      selected = true;
    }
  }
  return selected;
}

bool MemberSelector::Picks(std::string_view name) const {
  for (const std::string& pattern : excludes_) {
    if (MatchesNameOrParent(pattern, name, fold_case_)) return false;
    if (!HasSeparator(pattern) && MatchesComponent(pattern, name, fold_case_)) {
      return false;
    }
  }
  if (includes_.empty()) return true;
  for (const std::string& pattern : includes_) {
    if (MatchesNameOrParent(pattern, name, fold_case_)) return true;
  }
  return false;
}

std::vector<std::string> MemberSelector::Unmatched() const {
  std::vector<std::string> unmatched;
  for (size_t i = 0; i < includes_.size(); ++i) {
    if (!matched_[i]) unmatched.push_back(given_includes_[i]);
  }
  return unmatched;
}

}  // namespace quarlex
