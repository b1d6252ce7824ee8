#!/bin/sh
# Writes the Debian package's copyright file (Debian's machine-readable
# format) from LICENSE, so that the two always carry the same terms.
#
#   packaging/make_copyright.sh LICENSE OUT
set -eu
license=$1
out=$2
holder=$(sed -n 's/^Copyright (c) //p' "$license" | head -n1)
[ -n "$holder" ] || { echo "make_copyright.sh: no Copyright line in $license" >&2; exit 1; }
{
  echo 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
  echo 'Upstream-Name: quarlex'
  echo
  echo 'Files: *'
  echo "Copyright: $holder"
  echo 'License: Expat'
  echo
  echo 'License: Expat'
  # The permission text: everything after the Copyright line, each line
  # indented by one space and empty lines written as " .".
  awk 'found && !started && $0 == "" { next }
       found { started = 1; print ($0 == "" ? " ." : " " $0) }
       /^Copyright \(c\) / { found = 1 }' "$license"
} >"$out"
