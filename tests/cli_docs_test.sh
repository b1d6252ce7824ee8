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
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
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

# bash-completion, whose helpers the completion uses, as an interactive
# shell loads it.
helpers=/usr/share/bash-completion/bash_completion
[ -r "$helpers" ] || { echo "FAIL: $helpers is missing (scripts/install-deps.sh installs bash-completion)" >&2; exit 1; }

# The completion's offer for the words given as typed (the last one being
# completed), one name a line; the cli is found on PATH as a user's would be.
complete_words() {
  PATH="$(dirname "$cli"):$PATH" bash -c '
    source "$1"; source "$2"; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _quarlex_cli
    printf "%s\n" "${COMPREPLY[@]}"' _ "$helpers" "$completion" "$@"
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

# Names with spaces stay whole; --codepage values and entry names are
# offered. The archive is packed by the program itself.
mkdir -p "$scratch/my client" "$scratch/tree/my dir" "$scratch/tree/data/sub"
: >"$scratch/my notes.txt"
echo a >"$scratch/tree/my dir/a b.txt"
echo b >"$scratch/tree/data/sub/x.txt"
echo c >"$scratch/tree/data/y.txt"
"$cli" pack "$scratch/tree" "$scratch/t.grf" >/dev/null
# The words as typed, ';' between them, then the offer, '|' between names
# (a directory's trailing '/' left out, as bash adds it on showing).
cases=(
  'quarlex-cli;unpack;my|my client|my notes.txt'
  'quarlex-cli;unpack;-C;my|my client'
  'quarlex-cli;unpack;--codepage;CP9|CP949|CP932|CP936|CP950'
  'quarlex-cli;cat;--codepage;UT|UTF-8'
  'quarlex-cli;cat;t.grf;my|my dir'
  'quarlex-cli;cat;t.grf;my\ dir/|my dir/a b.txt'
  'quarlex-cli;cat;t.grf;"my dir/|my dir/a b.txt'
  'quarlex-cli;cat;t.grf;data/|data/sub|data/y.txt'
  'quarlex-cli;unpack;t.grf;--exclude;da|data'
  'quarlex-cli;unpack;t.grf;data/s|data/sub'
  'quarlex-cli;x;--codepage;UTF-8;t.grf;data/sub/|data/sub/x.txt'
)
check_cases() {
  for entry in "${cases[@]}"; do
    IFS=';' read -r -a typed <<<"${entry%%|*}"
    want=$(tr '|' '\n' <<<"${entry#*|}" | sort)
    got=$(cd "$scratch" && complete_words "${typed[@]}" | sed 's|/$||' | sort)
    [ "$got" = "$want" ] ||
      fail "$1: '${entry%%|*}' completes to [$(paste -sd'|' <<<"$got")], not [${entry#*|}]"
  done
}
check_cases "names from list --$(sed -n 's/^_quarlex_cli_lister=//p' "$completion")"
# The other way of listing, which the completion takes when the program
# offers it: `list --names` (one name a line, a directory's ending in '/'),
# given here by a wrapper that makes it from list --json.
mkdir "$scratch/bin"
cat >"$scratch/bin/quarlex-cli" <<WRAPPER
#!/usr/bin/env bash
if [ "\$1" = list ] && [ "\$2" = --names ]; then
  shift 2
  "$cli" list --json "\$@" |
    sed -n 's/.*"name":"\([^"]*\)","kind":"\([a-z]*\)".*/\1 \2/p' |
    sed 's| directory\$|/|; s| [a-z]*\$||'
else
  exec "$cli" "\$@"
fi
WRAPPER
chmod +x "$scratch/bin/quarlex-cli"
sed 's/^_quarlex_cli_lister=.*/_quarlex_cli_lister=names/' "$completion" >"$scratch/by-names"
saved_cli=$cli saved_completion=$completion
cli="$scratch/bin/quarlex-cli" completion="$scratch/by-names"
check_cases "names from list --names"
cli=$saved_cli completion=$saved_completion

# Every field of list --json and verify --json is explained under OUTPUT,
# and every exit status of --help under EXIT STATUS.
output_section=$(awk '/^OUTPUT/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside' <<<"$rendered")
mkdir "$scratch/client"
cp "$scratch/t.grf" "$scratch/client/data.grf"
"$cli" unpack -q "$scratch/client/"
rm "$scratch/client/data/y.txt"
fields=$( { "$cli" list --json "$scratch/t.grf"; "$cli" verify --json "$scratch/client/" || true; } |
  grep -oE '"[a-z_]+": ?' | tr -d '": ' | sort -u)
[ -n "$fields" ] || fail "no JSON fields found (the test lost its way)"
for field in $fields; do
  grep -qE "^       ( *)$field( |$)" <<<"$output_section" || fail "OUTPUT does not explain the JSON field $field"
done
exit_section=$(awk '/^EXIT STATUS/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside' <<<"$rendered")
for code in $(sed -n '/^Exit status:/,/^$/p' <<<"$top_help" | grep -oE '(^|; |: )[0-9]+ ' | grep -oE '[0-9]+'); do
  grep -qE "^       $code( |$)" <<<"$exit_section" || fail "EXIT STATUS does not list $code"
done

bash -c "source '$completion'; complete -p quarlex-cli" >/dev/null ||
  fail "the completion does not register for quarlex-cli"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "PASS: the page and the completion follow $cli --help (${#commands[@]} names)"
