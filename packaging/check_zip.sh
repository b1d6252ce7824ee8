#!/usr/bin/env bash
# Checks the Windows zip: both programs, a README written for Windows and
# the licence, each text with Windows' line ends (CR LF on every line).
#
#   packaging/check_zip.sh ZIP
set -euo pipefail
zip=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/quarlex-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && unzip -q "$zip")
root=$(find "$work" -name quarlex-cli.exe -printf '%h\n' | head -n1)
[ -n "$root" ] || fail "no quarlex-cli.exe in $zip"
for f in quarlex.exe quarlex-cli.exe README.txt LICENSE.txt; do
  [ -f "$root/$f" ] || fail "$f is not in $(basename "$zip")"
done
for f in README.txt LICENSE.txt; do
  # A line that ends in LF alone, or a last line without its end.
  if LC_ALL=C grep -qv $'\r$' "$root/$f" || [ "$(tail -c2 "$root/$f" | od -An -c | tr -d ' ')" != '\r\n' ]; then
    fail "$f has lines without CR LF"
  fi
done
grep -q 'MIT License' "$root/LICENSE.txt" || fail "LICENSE.txt is not the licence"
# Written for Windows: the window first, backslashed paths, FS.log and the
# status line explained, no build instructions.
for want in 'quarlex.exe' 'C:\Games\' 'FS.log' 'Decoded all Files, have fun' \
            'Error, Unpacking Aborted' "$(basename "$zip" .zip)"; do
  grep -qF -- "$want" "$root/README.txt" || fail "README.txt does not say '$want'"
done
! grep -qE 'make (demo|test)|apt-get|cmake' "$root/README.txt" ||
  fail "README.txt tells how to build on Linux"
echo "PASS: $(basename "$zip") holds both programs, a Windows README and the licence, CR LF"
