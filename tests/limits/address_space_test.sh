#!/usr/bin/env bash
# Under an address-space limit (ulimit -v), a command on threads ends as on
# one thread: for every limit from a little below the least one thread
# needs to some MiB above it, --jobs 8 gives the exit status, the messages
# and the files of --jobs 1 (the line that fewer threads could start
# aside). Below what one thread needs, where one thread fails, eight may
# fail otherwise or not at all, but are never killed by a signal and leave
# no temporary file. test and verify on threads may also end with "out of
# memory" a few MiB above what one thread needs (a piece that fails on a
# thread is not done again), but never otherwise.
#
#   address_space_test.sh QUARLEX_CLI MAKE_SAMPLE_CLIENT MAKE_BENCH_ARCHIVES
#
# Cases: unpack of the generated sample client, of 32,766 small files in
# one directory, of 20,000 directories with 250-byte names; test and
# verify of the sample client. Needs binaries built without sanitizers
# (which reserve more address space than any limit here).
set -euo pipefail
cli=$1
make_client=$2
make_archives=$3
work=$(mktemp -d /tmp/quarlex-limits-XXXXXX)
trap 'rm -rf "$work"' EXIT

# run LIMIT JOBS COMMAND: COMMAND (with the cli's arguments; the word JOBS
# replaced by the thread count) under LIMIT KiB, on a fresh copy of the
# archives in $work/out for unpack; the outcome in $work/res-JOBS.
run() {
  local limit=$1 jobs=$2 command=$3
  shift 3
  if [ "$command" = unpack ]; then
    rm -rf "$work/out"
    mkdir "$work/out"
    cp "$work"/archives/*.grf "$work/out"/
  fi
  set +e
  (ulimit -v "$limit"; exec "$cli" "$command" -q -j "$jobs" "$@") \
    > "$work/stdout-$jobs" 2> "$work/stderr-$jobs"
  local status=$?
  set -e
  {
    echo "exit $status"
    cat "$work/stdout-$jobs"
    grep -v 'warning: could start only' "$work/stderr-$jobs" || true
    if [ "$command" = unpack ]; then
      (cd "$work/out" && find . -type f -print0 | sort -z | xargs -0 -r md5sum)
      (cd "$work/out" && find . -type d | sort | md5sum)
    fi
    find "$work/out" "$work/client" -name '.quarlex-*' 2> /dev/null || true
  } > "$work/res-$jobs"
}

failures=0
# compare NAME ABOVE STEP SAME COMMAND ARGS...: bisects what one thread needs
# (to 128 KiB), then compares both from 512 KiB below it to ABOVE KiB above
# it; SAME "exact", or "or-out-of-memory" for test and verify.
compare() {
  local name=$1 above=$2 step=$3 same=$4 lo=4096 hi=262144 mid limit status
  shift 4
  run "$hi" 1 "$@"
  grep -qx 'exit 0' "$work/res-1" || { echo "$name: one thread fails at $hi KiB"; exit 1; }
  while [ $((hi - lo)) -gt 128 ]; do
    mid=$(((lo + hi) / 2))
    run "$mid" 1 "$@"
    if grep -qx 'exit 0' "$work/res-1"; then hi=$mid; else lo=$mid; fi
  done
  echo "$name: one thread needs about $hi KiB"
  for ((limit = hi - 512; limit <= hi + above; limit += step)); do
    run "$limit" 1 "$@"
    run "$limit" 8 "$@"
    if grep -qx 'exit 0' "$work/res-1"; then
      cmp -s "$work/res-1" "$work/res-8" && continue
      if [ "$same" = or-out-of-memory ] && grep -qx 'exit 1' "$work/res-8" &&
        grep -q 'allocate memory: out of memory' "$work/res-8"; then
        continue
      fi
      echo "$name: at $limit KiB eight threads end otherwise than one:"
      diff "$work/res-1" "$work/res-8" | head -6 | cut -c1-160 || true
    else
      status=$(head -1 "$work/res-8" | cut -d' ' -f2)
      [ "$status" -lt 128 ] && ! grep -q '\.quarlex-' "$work/res-8" && continue
      echo "$name: at $limit KiB (too little for one thread) eight threads were killed or left temporaries:"
      tail -3 "$work/res-8"
    fi
    failures=$((failures + 1))
  done
}

mkdir "$work/archives"
"$make_client" "$work/client" > /dev/null
cp "$work"/client/*.grf "$work/archives"/
compare "unpack, sample client" 24576 512 exact unpack "$work/out/"
"$cli" unpack -q "$work/client/"
compare "test, sample client" 24576 2048 or-out-of-memory test "$work"/client/*.grf
compare "verify, sample client" 24576 2048 or-out-of-memory verify "$work/client/"

rm -rf "$work/archives"/*
"$make_archives" one-directory "$work/archives/data.grf" > /dev/null
compare "unpack, 32,766 files in one directory" 8192 256 exact unpack "$work/out/"

rm -rf "$work/archives"/* "$work/tree"
mkdir "$work/tree"
pad=$(printf 'x%.0s' $(seq 245))
(cd "$work/tree" && printf "%05d$pad\n" $(seq 0 19999) | xargs mkdir)
"$cli" pack -q "$work/tree" "$work/archives/data.grf"
compare "unpack, 20,000 directories of 250-byte names" 4096 512 exact unpack "$work/out/"

[ "$failures" -eq 0 ] && echo "ok: eight threads end as one at every limit"
exit $((failures > 0))
