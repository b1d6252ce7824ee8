#!/usr/bin/env bash
# The manual page and the bash completion name every command, alias and
# option that the program's --help lists, each under its own command, and
# the completion offers them; the page renders without a roff warning.
#
#   tests/cli_docs_test.sh QUARLEX_CLI MAN_PAGE COMPLETION
set -euo pipefail
cli=$(realpath "$1")
page=$(realpath "$2")
completion=$(realpath "$3")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# From a help text: the names in the left column of one section's items
# ("  -C,--directory DIR   text" gives -C and --directory).
section_names() {
  awk -v want="$1" '
    /^[A-Z][A-Za-z]*:$/ { section = substr($0, 1, length($0) - 1); next }
    /^$/ { section = "" }
    section == want && /^  [^ ]/ {
      usage = substr($0, 3); sub(/  .*/, "", usage)
      if (want != "Subcommands") sub(/ .*/, "", usage)
      n = split(usage, names, /, ?/)
      for (i = 1; i <= n; i++) print names[i]
    }'
}

top_help=$(COLUMNS=80 "$cli" --help)
mapfile -t commands < <(section_names Subcommands <<<"$top_help")
[ ${#commands[@]} -gt 0 ] || { echo "FAIL: no commands in $cli --help" >&2; exit 1; }

rendered=$(MANWIDTH=200 MAN_KEEP_FORMATTING=0 man -l "$page" 2>/dev/null | col -bx)
warnings=$(groff -man -ww -z "$page" 2>&1 || true)
[ -z "$warnings" ] || fail "the page has roff warnings: $warnings"

# The rendered text of one command's subsection: from its heading to the
# next heading.
subsection() {
  awk -v name="$1" '
    /^   [^ ]/ { inside = ($1 == name) ; next }
    /^[^ ]/ { inside = 0 }
    inside' <<<"$rendered"
}

has_word() { grep -qE -- "(^|[ ,(])$(sed 's/[.[\*^$]/\\&/g' <<<"$2")([ ,)]|$)" <<<"$1"; }

# The completion's offer for the words given (the last one being completed).
complete_words() {
  bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _quarlex_cli
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}

# Global options in OPTIONS, offered before any command.
global_section=$(awk '/^OPTIONS/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside' <<<"$rendered")
offered=$(complete_words quarlex-cli -)
while read -r option; do
  has_word "$global_section" "$option" || fail "OPTIONS lacks $option"
  grep -qxF -- "$option" <<<"$offered" || fail "completion does not offer $option"
done < <(section_names Options <<<"$top_help")

offered=$(complete_words quarlex-cli "")
while read -r line; do
  names=(${line//,/ })
  command=${names[0]}
  for name in "${names[@]}"; do
    grep -qxF -- "$name" <<<"$offered" || fail "completion does not offer command $name"
  done
  grep -qE "^   $command( |$)" <<<"$rendered" || { fail "the page has no section for $command"; continue; }
  has_word "$(sed -n '/^SYNOPSIS/,/^[A-Z]/p' <<<"$rendered")" "$command" ||
    fail "SYNOPSIS lacks $command"
  for alias in "${names[@]:1}"; do
    has_word "$(grep -E "^   $command( |$)" <<<"$rendered")" "$alias" ||
      fail "the heading of $command does not name its alias $alias"
  done
  text=$(subsection "$command")
  help=$(COLUMNS=80 "$cli" "$command" --help)
  for name in "${names[@]}"; do
    options_offered=$(complete_words quarlex-cli "$name" -)
    while read -r option; do
      has_word "$text" "$option" || fail "the section of $command lacks $option"
      grep -qxF -- "$option" <<<"$options_offered" ||
        fail "completion of '$name -' does not offer $option"
    done < <(section_names Options <<<"$help")
  done
  while read -r positional; do
    has_word "$text" "$positional" || fail "the section of $command lacks $positional"
  done < <(section_names Positionals <<<"$help")
  # Each positional's description stands in the help's own column, so that
  # the page can carry it (its first words are looked for there).
  flat=$(tr -s ' \n' '  ' <<<"$text")
  while read -r positional described; do
    if [ -z "$described" ]; then
      fail "$command --help runs the description of $positional into its name"
      continue
    fi
    grep -qF -- "$described" <<<"$flat" ||
      fail "the section of $command lacks the description of $positional"
  done < <(awk '/^Positionals:$/ { inside = 1; next } /^$/ { inside = 0 }
                inside && /^  [^ ]/ {
                  line = substr($0, 3); name = line; sub(/ .*/, "", name)
                  words = ""
                  if (match(line, /  +[^ ]/)) {
                    n = split(substr(line, RSTART + RLENGTH - 1), w, " ")
                    for (i = 1; i <= n && i <= 3; i++) words = words (i > 1 ? " " : "") w[i]
                  }
                  print name, words
                }' <<<"$help")
done < <(awk '/^Subcommands:$/ { inside = 1; next } /^$/ { inside = 0 }
              inside && /^  [^ ]/ { usage = substr($0, 3); sub(/  .*/, "", usage); print usage }' <<<"$top_help")

# An option that takes a directory completes directories only.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/subdir"
: >"$scratch/file"
offered=$(cd "$scratch" && complete_words quarlex-cli unpack -C "")
[ "$offered" = subdir ] || fail "unpack -C completes '$offered', not the directory alone"
# A file operand completes files.
offered=$(cd "$scratch" && complete_words quarlex-cli list "f")
[ "$offered" = file ] || fail "list completes '$offered' for a file name"

bash -c "source '$completion'; complete -p quarlex-cli" >/dev/null ||
  fail "the completion does not register for quarlex-cli"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "PASS: the page and the completion follow $cli --help (${#commands[@]} names)"
