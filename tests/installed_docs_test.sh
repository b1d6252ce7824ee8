#!/usr/bin/env bash
# What `make install` and the .deb put in place carries its documents
# whole: every file the installed README links is installed where the link
# points, both programs have a manual page that renders, and the changelog
# names the version being installed.
#
#   tests/installed_docs_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$(realpath "$1")
version=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/quarlex-install.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$root/usr" >/dev/null
doc="$root/usr/share/doc/quarlex"
[ -f "$doc/README.md.gz" ] || { echo "FAIL: no README installed" >&2; exit 1; }

# Every relative link of the README: [text](path) and ![alt](path).
mapfile -t links < <(zcat "$doc/README.md.gz" |
  grep -oE '\]\([^)#[:space:]]+' | sed 's/^](//' | grep -vE '^[a-z]+:' | sort -u)
[ ${#links[@]} -gt 0 ] || fail "the README links nothing (the test lost its way)"
for link in "${links[@]}"; do
  [ -e "$doc/$link" ] || fail "the README links $link, which is not installed ($doc/$link)"
done
# And the links of the documents it links, from where each is installed.
while IFS= read -r -d '' page; do
  while read -r link; do
    [ -e "$(dirname "$page")/$link" ] ||
      fail "${page#"$doc/"} links $link, which is not installed"
  done < <(grep -oE '\]\([^)#[:space:]]+' "$page" | sed 's/^](//' | grep -vE '^[a-z]+:' | sort -u)
done < <(find "$doc" -name '*.md' -print0)

for page in quarlex-cli quarlex; do
  file="$root/usr/share/man/man1/$page.1.gz"
  if [ ! -f "$file" ]; then
    # The window is built only where its toolkit is.
    [ $page = quarlex ] && [ ! -e "$root/usr/bin/quarlex" ] && continue
    fail "no manual page for $page"
    continue
  fi
  warnings=$(zcat "$file" | groff -man -Tutf8 -ww -z 2>&1 || true)
  [ -z "$warnings" ] || fail "$page.1 has roff warnings: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' 'SEE ALSO'; do
    zcat "$file" | grep -qE "^\.SH \"?$section\"?\$" || fail "$page.1 has no $section section"
  done
done
for section in PATTERNS OUTPUT FS.LOG 'FAILURES AND RECOVERY' EXAMPLES; do
  zcat "$root/usr/share/man/man1/quarlex-cli.1.gz" | grep -qE "^\.SH \"?$section\"?\$" ||
    fail "quarlex-cli.1 has no $section section"
done

if [ -f "$doc/changelog.gz" ]; then
  zcat "$doc/changelog.gz" >"$root/changelog"
  top=$(dpkg-parsechangelog -l "$root/changelog" -S Version)
  [ "$top" = "$version" ] || fail "the changelog's latest entry is $top, the package $version"
else
  fail "no changelog.gz in $doc"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "PASS: the installed README's ${#links[@]} links resolve, the pages and the changelog are there"
