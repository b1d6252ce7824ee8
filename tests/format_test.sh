#!/usr/bin/env bash
# Every C++ source the project tracks is formatted as .clang-format says.
#
#   tests/format_test.sh SOURCE_DIR
#
# Formatting differs between clang-format's major versions, so the check is
# made with the one the project formats with (14, Debian 12's); with another
# it is skipped (exit 77), saying so.
set -euo pipefail
cd "$1"
want=14
command -v clang-format > /dev/null || { echo "SKIP: no clang-format"; exit 77; }
have=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$have" != "$want" ]; then
  echo "SKIP: clang-format $have here; the format is that of clang-format $want"
  exit 77
fi
mapfile -t files < <(git ls-files '*.cc' '*.h' 2>/dev/null || find src tests bench fuzz tools -name '*.cc' -o -name '*.h')
[ "${#files[@]}" -gt 0 ] || { echo "FAIL: no sources found"; exit 1; }
if ! clang-format --dry-run --Werror "${files[@]}" 2> /tmp/format_test.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/format_test.$$ | sed 's/: error: .*//; s/: warning: .*//' | sort -u | head -20
  rm -f /tmp/format_test.$$
  echo "FAIL: the files above are not formatted (clang-format -i FILE formats one)"
  exit 1
fi
rm -f /tmp/format_test.$$
echo "PASS: ${#files[@]} sources formatted"
