#!/usr/bin/env bash
# Under an address-space limit (ulimit -v), a run on threads ends as the run
# on one thread does, also for archives of other shapes than the sample
# client's: at every limit from the least one thread needs to some MiB above
# it, --jobs 8 gives the same exit status, the same files, the same
# directories and the same messages as --jobs 1 (the line that fewer
# threads could start aside).
#
#   many-files   32,766 small files in one directory, the most an archive
#                holds with its directory (8 MiB above, steps of 256 KiB)
#   long-names   20,000 directories with names of 250 bytes and no file
#                (4 MiB above, steps of 512 KiB)
#
#   address_space_shapes_test.sh QUARLEX_CLI MAKE_BENCH_ARCHIVES
#
# Needs binaries built without sanitizers (which reserve more address space
# than any limit here).
set -euo pipefail
cli=$1
make_archives=$2
work=$(mktemp -d /tmp/quarlex-limits-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The unpack of a fresh copy of $work/client under limit $1 (KiB) on $2
# threads, in $work/out; the outcome in $work/res-$2.
run() {
  local limit=$1 jobs=$2 out="$work/out"
  rm -rf "$out"
  mkdir "$out"
  cp "$work"/client/*.grf "$out"/
  set +e
  (ulimit -v "$limit"; exec "$cli" unpack -q -j "$jobs" "$out/") \
    > "$work/stdout-$jobs" 2> "$work/stderr-$jobs"
  local status=$?
  set -e
  grep -v 'warning: could start only' "$work/stderr-$jobs" > "$work/stderr-$jobs.kept" || true
  {
    echo "exit $status"
    cat "$work/stdout-$jobs" "$work/stderr-$jobs.kept"
    (cd "$out" && find . -type f -print0 | sort -z | xargs -0 -r md5sum)
    (cd "$out" && find . -type d | sort | md5sum)
    (cd "$out" && find . -name '.quarlex-*')
  } > "$work/res-$jobs"
  return 0
}

failures=0
# compare SHAPE ABOVE STEP: bisects what one thread needs (to 128 KiB), then
# compares both runs from 512 KiB below it to ABOVE KiB above it.
compare() {
  local shape=$1 above=$2 step=$3 lo=4096 hi=262144 mid limit
  run "$hi" 1
  grep -qx 'exit 0' "$work/res-1" || { echo "$shape: one thread fails at $hi KiB"; exit 1; }
  while [ $((hi - lo)) -gt 128 ]; do
    mid=$(((lo + hi) / 2))
    run "$mid" 1
    if grep -qx 'exit 0' "$work/res-1"; then hi=$mid; else lo=$mid; fi
  done
  echo "$shape: one thread needs about $hi KiB"
  for ((limit = hi - 512; limit <= hi + above; limit += step)); do
    run "$limit" 1
    run "$limit" 8
    if ! cmp -s "$work/res-1" "$work/res-8"; then
      echo "$shape: at $limit KiB eight threads end otherwise than one:"
      diff "$work/res-1" "$work/res-8" | head -4 | cut -c1-160 || true
      failures=$((failures + 1))
    fi
  done
}

mkdir "$work/client"
"$make_archives" one-directory "$work/client/data.grf" > /dev/null
compare many-files 8192 256

rm -rf "$work/client" "$work/tree"
mkdir "$work/client" "$work/tree"
pad=$(printf 'x%.0s' $(seq 245))
(cd "$work/tree" && printf "%05d$pad\n" $(seq 0 19999) | xargs mkdir)
"$cli" pack -q "$work/tree" "$work/client/data.grf"
compare long-names 4096 512

[ "$failures" -eq 0 ] && echo "ok: eight threads end as one at every limit"
exit $((failures > 0))
