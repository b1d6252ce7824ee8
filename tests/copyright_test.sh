#!/usr/bin/env bash
# The package's copyright file is in Debian's machine-readable format and
# carries LICENSE's holder and its permission text word for word.
#
#   tests/copyright_test.sh LICENSE COPYRIGHT
set -euo pipefail
license=$1
copyright=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

head -n1 "$copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the first line is not the format's Format field"
holder=$(sed -n 's/^Copyright (c) //p' "$license")
[ -n "$holder" ] || fail "LICENSE has no Copyright line"
grep -qxF "Copyright: $holder" "$copyright" || fail "the copyright file does not name '$holder'"
grep -qx 'Files: \*' "$copyright" || fail "no Files: * paragraph"
[ "$(grep -cx 'License: Expat' "$copyright")" = 2 ] ||
  fail "the Files paragraph and a stand-alone License paragraph must both name Expat"
# The stand-alone paragraph's text, unfolded, against LICENSE after its
# Copyright line.
from_copyright=$(awk 'done { exit } seen && /^ / { t = substr($0, 2); print (t == "." ? "" : t); next }
                      seen && !/^ / { done = 1 }
                      /^License: Expat$/ { n++; if (n == 2) seen = 1 }' "$copyright")
from_license=$(awk 'found && !started && $0 == "" { next }
                    found { started = 1; print }
                    /^Copyright \(c\) / { found = 1 }' "$license")
[ "$from_copyright" = "$from_license" ] || fail "the permission text differs from LICENSE's"
echo "PASS: the copyright file carries LICENSE"
