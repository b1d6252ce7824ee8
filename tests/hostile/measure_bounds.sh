#!/usr/bin/env bash
# Measures what the hostile archives cost: peak memory and time of a real
# `quarlex-cli unpack` of every archive in the hostile table, optimised build.
#   [JOBS=N] tests/hostile/measure_bounds.sh [BUILD_DIR]
# BUILD_DIR (default build/fuzz-release) is configured from the release
# preset. Each archive is unpacked in place into an empty directory (the
# test bed's pre-existing files are not laid, so a few runs end otherwise
# than in the test bed; the exit status is shown). Prints one line per
# archive and checks the stated bound:
#   peak memory <= 64 MiB + JOBS x 2 MiB + 5 x the archive's size: each
#   thread's read chunk and decoder chunk, whatever the entries' sizes, and
#   the table with its names and plan (at most about 5 times the table, which the
#   archive holds).
# JOBS (default 8, the tool's default) is the thread count of the runs.
# Exits 1 when an archive breaks the bound.
set -euo pipefail

build=${1:-build/fuzz-release}
jobs=${JOBS:-8}
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target quarlex-cli write_hostile_archives >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/hostile/write_hostile_archives" "$work/archives" >"$work/cases"

base_kib=$((64 * 1024))
status=0
printf '%-40s %10s %6s %10s %4s %9s %8s %9s  %s\n' \
  case archive_B entries entry_B exit peak_KiB time_s ns_per_B bound
while read -r name archive size entries largest outcome worst; do
  set +e
  /usr/bin/time -f '%M %e' -o "$work/time" \
    "$build/quarlex-cli" unpack -q -j "$jobs" "$work/archives/$name/$archive" \
    >/dev/null 2>"$work/stderr"
  code=$?
  set -e
  # The last line: time puts a note about a non-zero exit status before it.
  read -r peak secs < <(tail -n 1 "$work/time")
  bound_kib=$((base_kib + jobs * 2048 + 5 * (size / 1024 + 1)))
  verdict=ok
  [ "$peak" -le "$bound_kib" ] || { verdict="OVER ($bound_kib KiB)"; status=1; }
  ns=$(awk -v s="$secs" -v b="$size" 'BEGIN { if (b > 0) printf "%.0f", s * 1e9 / b; else print "-" }')
  mark=""; [ "$worst" = worst ] && mark=" *"
  printf '%-40s %10s %6s %10s %4s %9s %8s %9s  %s\n' \
    "$name$mark" "$size" "$entries" "$largest" "$code" "$peak" "$secs" "$ns" "$verdict"
done <"$work/cases"
echo "(* the table's worst cases; entry_B: CompressedSize + Size of the largest bounded entry)"
exit $status
