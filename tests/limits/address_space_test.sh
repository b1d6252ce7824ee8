#!/usr/bin/env bash
# Under an address-space limit (ulimit -v), a run on threads ends as the run
# on one thread does: for every limit from the least one thread needs to
# some MiB above it, --jobs 8 gives the same exit status, the same files and
# the same messages as --jobs 1 (the one line a run on threads may add, that
# fewer threads could start, aside).
#
#   address_space_test.sh QUARLEX_CLI MAKE_SAMPLE_CLIENT
#
# Needs binaries built without sanitizers (which reserve more address space
# than any limit here): make test builds the release preset's for it.
set -euo pipefail
cli=$1
make_client=$2
work=$(mktemp -d /tmp/quarlex-limits-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$make_client" "$work/client" > /dev/null

# Runs the unpack of a fresh copy of the client under limit $1 (KiB) on $2
# threads, in $work/out (the same path each time: FS.log names it); the
# outcome in $work/res-$2.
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
    (cd "$out" && find . -name '.quarlex-*')
  } > "$work/res-$jobs"
  return 0
}

# The least limit at which one thread unpacks everything, to 256 KiB.
lo=4096 hi=262144
run "$hi" 1
grep -qx 'exit 0' "$work/res-1" || { echo "one thread fails at $hi KiB"; cat "$work/res-1"; exit 1; }
while [ $((hi - lo)) -gt 256 ]; do
  mid=$(((lo + hi) / 2))
  run "$mid" 1
  if grep -qx 'exit 0' "$work/res-1"; then hi=$mid; else lo=$mid; fi
done
echo "one thread needs about $hi KiB"

failures=0
# From a little below that (where one thread fails too: the failure must be
# the same) to 24 MiB above it.
for ((limit = hi - 1024; limit <= hi + 24576; limit += 512)); do
  run "$limit" 1
  run "$limit" 8
  if ! cmp -s "$work/res-1" "$work/res-8"; then
    echo "at $limit KiB eight threads end otherwise than one:"
    diff "$work/res-1" "$work/res-8" | head -20 || true
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "ok: eight threads end as one at every limit"
exit $((failures > 0))
