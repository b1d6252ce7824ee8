/*
 * Compiles shell-style patterns and matches them against names. A pattern is decoded into
 * characters, with both separators turned into '/', and then compiled into a list of elements;
 * names are decoded the same way at each match. One matching loop compares elements with a stretch
 * of the name, and the kinds of match differ only in which stretches they hand to it: the whole
 * name, its leading directories, or these from any component on. The selector for archive members
 * is built on top and keeps track of which include patterns have matched.
 */
#include "cli/patterns.h"

#include <optional>
#include <span>

#include "cli/unicode_text.h"

namespace quarlex {
namespace {

using Chars = std::vector<char32_t>;

bool IsSeparator(char32_t c) { return c == '/' || c == '\\'; }

// `text` as characters, every separator as '/'.
Chars Decode(std::string_view text) {
  Chars chars;
  // Each character takes at least one byte, so the byte count is enough room.
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const TextChar c = NextChar(text, i);
    chars.push_back(IsSeparator(c.code) ? U'/' : c.code);
    i += c.length;
  }
  return chars;
}

// Either a range or a class: `low` and `high` count only while `class_name` is empty. A single
// character is a range with equal ends.
struct SetItem {
  char32_t low = 0, high = 0;
  std::string class_name;  // "[:alpha:]" when not empty
};

// `c` is used by kChar alone; `negate`, `valid` and `items` by kSet alone.
struct Element {
  enum Kind { kChar, kAny, kStar, kSet } kind = kChar;
  char32_t c = 0;
  bool negate = false;
  bool valid = true;  // false: the set names an unknown class
  std::vector<SetItem> items;
};

// The set that begins at chars[at] ('['), or nullopt when no ']' closes it.
// `end` is set just past the ']'.
std::optional<Element> ParseSet(const Chars& chars, size_t at, size_t& end) {
  Element set;
  set.kind = Element::kSet;
  size_t i = at + 1;
  if (i < chars.size() && (chars[i] == '!' || chars[i] == '^')) {
    set.negate = true;
    ++i;
  }
  // `first` lets a ']' right after the '[' or the '!' be a member: "[]a]" holds ']' and 'a'.
  for (bool first = true; i < chars.size(); first = false) {
    if (chars[i] == ']' && !first) {
      end = i + 1;
      return set;
    }
    if (chars[i] == '[' && i + 1 < chars.size() && chars[i + 1] == ':') {
      // "[:name:]"; without its ":]" the '[' is an ordinary member.
      size_t close = i + 2;
      while (close + 1 < chars.size() &&
             !(chars[close] == ':' && chars[close + 1] == ']')) {
        ++close;
      }
      if (close + 1 < chars.size()) {
        SetItem item;
        for (size_t k = i + 2; k < close; ++k) {
          item.class_name += chars[k] < 0x80 ? static_cast<char>(chars[k]) : '?';
        }
        // The probe with 'a' only asks whether the class is known; the answer for 'a' itself is
        // ignored. Parsing goes on to the closing ']' even for an unknown class, so the rest of
        // the pattern keeps its meaning.
        if (item.class_name.empty() || !InCharClass(item.class_name, 'a').has_value()) {
          set.valid = false;
        }
        set.items.push_back(std::move(item));
        i = close + 2;
        continue;
      }
    }
    SetItem item;
    item.low = item.high = chars[i];
    // A '-' makes a range only with a member after it: "[a-z]" is one item, while "[a-]" holds 'a'
    // and '-'. A reversed range such as "[z-a]" holds nothing.
    if (i + 2 < chars.size() && chars[i + 1] == '-' && chars[i + 2] != ']') {
      item.high = chars[i + 2];
      i += 3;
    } else {
      ++i;
    }
    set.items.push_back(std::move(item));
  }
  return std::nullopt;
}

std::vector<Element> Compile(const Chars& chars) {
  std::vector<Element> elements;
  for (size_t i = 0; i < chars.size();) {
    Element e;
    if (chars[i] == '*') {
      e.kind = Element::kStar;
    } else if (chars[i] == '?') {
      e.kind = Element::kAny;
    } else if (chars[i] == '[') {
      size_t end = 0;
      if (auto set = ParseSet(chars, i, end)) {
        elements.push_back(std::move(*set));
        i = end;
        continue;
      }
      // Without a closing ']' only the '[' is taken as a plain character, and the loop goes on
      // right after it: "[a*" is '[', 'a' and a star.
      e.c = '[';
    } else {
      e.c = chars[i];
    }
    elements.push_back(std::move(e));
    ++i;
  }
  return elements;
}

// Leaves `negate` to the caller, which must fold case before it takes the complement.
bool InSet(const Element& set, char32_t c) {
  for (const SetItem& item : set.items) {
    if (item.class_name.empty() ? (item.low <= c && c <= item.high)
                                : InCharClass(item.class_name, c).value_or(false)) {
      return true;
    }
  }
  return false;
}

bool ElementMatches(const Element& e, char32_t c, bool fold_case) {
  switch (e.kind) {
    case Element::kAny:
      return true;
    case Element::kChar:
      return e.c == c || (fold_case && LowerChar(e.c) == LowerChar(c));
    case Element::kSet: {
      // Comes before the complement is taken, or "[!...]" with an unknown class would match
      // everything.
      if (!e.valid) return false;
      bool in = InSet(e, c);
      // Both cases are tried because a range may hold just one: 'a' is in "[A-Z]" only as 'A'.
      // With folding, "[!a]" therefore rejects 'A' too.
      if (!in && fold_case) in = InSet(e, LowerChar(c)) || InSet(e, UpperChar(c));
      return in != e.negate;
    }
    case Element::kStar:
      break;
  }
  return false;
}

// Every element but '*' takes exactly one character, so a star need only
// be tried against one more character each time what follows it fails:
// the last star seen is the only one to go back to.
bool MatchElements(std::span<const Element> p, std::span<const char32_t> t,
                   bool fold_case) {
  size_t pi = 0, ti = 0;
  std::optional<size_t> star_p;
  size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      if (p[pi].kind == Element::kStar) {
        // Remembers the element after the star, which at first takes no characters at all.
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (ElementMatches(p[pi], t[ti], fold_case)) {
        ++pi;
        ++ti;
        continue;
      }
    }
    // Also reached when the pattern is used up but text remains.
    if (!star_p) return false;
    // Lets the star take one more character and tries again. For "*.bin" on "a.b.bin", the try at
    // the first '.' fails on the second '.', and the one at the second '.' succeeds.
    pi = *star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi].kind == Element::kStar) ++pi;
  // The text is used up, so elements still left would need a character that is not there.
  return pi == p.size();
}

}  // namespace

struct Pattern::Compiled {
  std::vector<Element> elements;
  bool anchored = false;  // began with a separator
  bool fold_case = false;

  // The elements after an anchoring separator.
  std::span<const Element> Unanchored() const {
    // An anchored pattern has at least the element of its separator, so dropping one is within
    // bounds.
    return std::span<const Element>(elements).subspan(anchored ? 1 : 0);
  }

  // `p` matches all of `name` or the part of it before one of its
  // separators: the name itself or a directory it lies in.
  bool MatchesFromHere(std::span<const Element> p, std::span<const char32_t> name) const {
    for (size_t end = 0; end <= name.size(); ++end) {
      // The test for the end must come first, as name[end] does not exist there. "tmp" matches
      // "tmp/a" at end 3.
      if ((end == name.size() || name[end] == '/') &&
          MatchElements(p, name.first(end), fold_case)) {
        return true;
      }
    }
    return false;
  }
};

Pattern::Pattern(std::string_view text, bool fold_case) {
  auto compiled = std::make_shared<Compiled>();
  compiled->fold_case = fold_case;
  compiled->elements = Compile(Decode(text));
  // Separators are single bytes, so the first byte of the undecoded text is enough to tell.
  compiled->anchored = !text.empty() && IsSeparator(static_cast<unsigned char>(text[0]));
  compiled_ = std::move(compiled);
}

// A leading separator is an ordinary character here, so "/tmp" does not match "tmp".
bool Pattern::Matches(std::string_view name) const {
  return MatchElements(compiled_->elements, Decode(name), compiled_->fold_case);
}

bool Pattern::MatchesNameOrParent(std::string_view name) const {
  return compiled_->MatchesFromHere(compiled_->elements, Decode(name));
}

bool Pattern::MatchesExclusion(std::string_view name) const {
  // Needs a name of its own, since the spans below point into it throughout the loop.
  const Chars chars = Decode(name);
  const std::span<const char32_t> all(chars);
  // A leading separator stands for the top, before the name.
  const std::span<const Element> p = compiled_->Unanchored();
  if (compiled_->anchored) return compiled_->MatchesFromHere(p, all);
  for (size_t begin = 0; begin == 0 || begin < chars.size(); ++begin) {
    if ((begin == 0 || chars[begin - 1] == '/') &&
        compiled_->MatchesFromHere(p, all.subspan(begin))) {
      return true;
    }
  }
  return false;
}

bool MatchPattern(std::string_view pattern, std::string_view name, bool fold_case) {
  return Pattern(pattern, fold_case).Matches(name);
}

namespace {

// "data/" names the directory "data", as tar takes it: the separators that
// end a pattern are dropped (all but a pattern's only character).
std::string_view WithoutTrailingSeparators(std::string_view p) {
  while (p.size() > 1 && IsSeparator(static_cast<unsigned char>(p.back()))) {
    p.remove_suffix(1);
  }
  return p;
}

// Keeps the order and the count, so an index into the result also fits the list given.
std::vector<Pattern> CompileAll(const std::vector<std::string>& patterns,
                                bool fold_case) {
  std::vector<Pattern> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& p : patterns) {
    compiled.emplace_back(WithoutTrailingSeparators(p), fold_case);
  }
  return compiled;
}

}  // namespace

// Compiles the pattern on every call; a Pattern kept by the caller avoids that for many names.
bool MatchesExclusion(std::string_view pattern, std::string_view name, bool fold_case) {
  return Pattern(WithoutTrailingSeparators(pattern), fold_case).MatchesExclusion(name);
}

// Members are initialized in the order of their declaration, so `includes_` is compiled from the
// stored list, not from the parameter already moved from.
MemberSelector::MemberSelector(std::vector<std::string> includes,
                               std::vector<std::string> excludes, bool fold_case)
    : given_includes_(std::move(includes)),
      includes_(CompileAll(given_includes_, fold_case)),
      excludes_(CompileAll(excludes, fold_case)),
      matched_(includes_.size(), false) {}

bool MemberSelector::Excludes(std::string_view name) const {
  for (const Pattern& pattern : excludes_) {
    if (pattern.MatchesExclusion(name)) return true;
  }
  return false;
}

// Goes through all include patterns even after a match, so that each one that fits is marked. An
// excluded name marks none, so a pattern whose matches are all excluded is still reported by
// Unmatched.
bool MemberSelector::Selects(std::string_view name) {
  if (Excludes(name)) return false;
  if (includes_.empty()) return true;
  bool selected = false;
  for (size_t i = 0; i < includes_.size(); ++i) {
    if (includes_[i].MatchesNameOrParent(name)) {
      matched_[i] = true;
      selected = true;
    }
  }
  return selected;
}

// Can stop at the first match because it writes nothing to `matched_`.
bool MemberSelector::Picks(std::string_view name) const {
  if (Excludes(name)) return false;
  if (includes_.empty()) return true;
  for (const Pattern& pattern : includes_) {
    if (pattern.MatchesNameOrParent(name)) return true;
  }
  return false;
}

std::vector<std::string> MemberSelector::Unmatched() const {
  std::vector<std::string> unmatched;
  for (size_t i = 0; i < includes_.size(); ++i) {
    // Returns the text as given, so "data/" keeps the separator that was dropped for matching.
    if (!matched_[i]) unmatched.push_back(given_includes_[i]);
  }
  return unmatched;
}

}  // namespace quarlex
