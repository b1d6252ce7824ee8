#!/usr/bin/env bash
# Under an address-space limit (ulimit -v), `test` and `verify` on threads
# end as on one thread, never with an abort: for each, at every limit from
# the least one thread needs to 24 MiB above it, in steps of 2 MiB,
# --jobs 8 gives the exit status and the output of --jobs 1 (the line that
# fewer threads could start aside), and no run is killed by a signal.
#
#   address_space_commands_test.sh QUARLEX_CLI MAKE_SAMPLE_CLIENT
#
# Needs binaries built without sanitizers.
set -euo pipefail
cli=$1
make_client=$2
work=$(mktemp -d /tmp/quarlex-limits-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$make_client" "$work/client" > /dev/null
"$cli" unpack -q "$work/client/"

# `$3` of the sample client under limit $1 (KiB) on $2 threads; the outcome
# in $work/res-$2.
run() {
  local limit=$1 jobs=$2 command=$3 args
  if [ "$command" = test ]; then args=("$work"/client/*.grf); else args=("$work/client/"); fi
  set +e
  (ulimit -v "$limit"; exec "$cli" "$command" -j "$jobs" "${args[@]}") \
    > "$work/stdout-$jobs" 2> "$work/stderr-$jobs"
  local status=$?
  set -e
  grep -v 'warning: could start only' "$work/stderr-$jobs" > "$work/stderr-$jobs.kept" || true
  {
    echo "exit $status"
    cat "$work/stdout-$jobs" "$work/stderr-$jobs.kept"
  } > "$work/res-$jobs"
  return 0
}

failures=0
for command in test verify; do
  lo=4096 hi=262144
  run "$hi" 1 "$command"
  grep -qx 'exit 0' "$work/res-1" || { echo "$command: one thread fails at $hi KiB"; exit 1; }
  while [ $((hi - lo)) -gt 256 ]; do
    mid=$(((lo + hi) / 2))
    run "$mid" 1 "$command"
    if grep -qx 'exit 0' "$work/res-1"; then hi=$mid; else lo=$mid; fi
  done
  echo "$command: one thread needs about $hi KiB"
  for ((limit = hi - 1024; limit <= hi + 24576; limit += 2048)); do
    run "$limit" 1 "$command"
    run "$limit" 8 "$command"
    for jobs in 1 8; do
      status=$(head -1 "$work/res-$jobs" | cut -d' ' -f2)
      if [ "$status" -gt 128 ]; then
        echo "$command at $limit KiB on $jobs threads killed by signal $((status - 128)):"
        tail -2 "$work/stderr-$jobs"
        failures=$((failures + 1))
      fi
    done
    if ! cmp -s "$work/res-1" "$work/res-8"; then
      echo "$command at $limit KiB: eight threads end otherwise than one:"
      diff "$work/res-1" "$work/res-8" | head -6 || true
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] && echo "ok: test and verify on eight threads end as on one at every limit"
exit $((failures > 0))
