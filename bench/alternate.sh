#!/usr/bin/env bash
# Two or more builds of a command run in turn, so that a machine whose speed
# drifts (a shared virtual machine) moves them alike.
#
#   bench/alternate.sh ROUNDS "ARGUMENTS" BINARY...
#
# Runs each BINARY with ARGUMENTS (split on spaces) once a round, in the
# order given, ROUNDS rounds, and prints per binary the median, the first
# quartile and the least wall time of a run, in milliseconds (from
# date +%s%N; output and errors discarded).
set -euo pipefail
rounds=$1
args=$2
shift 2
declare -A times
for ((r = 0; r < rounds; r++)); do
  for binary in "$@"; do
    start=$(date +%s%N)
    # shellcheck disable=SC2086  # the arguments are meant to be split
    "$binary" $args > /dev/null 2>&1 || { echo "$binary failed" >&2; exit 1; }
    end=$(date +%s%N)
    times[$binary]+="$(((end - start) / 100000)) "
  done
done
for binary in "$@"; do
  tr ' ' '\n' <<<"${times[$binary]}" | grep -v '^$' | sort -n |
    awk -v b="$binary" '{a[NR] = $1} END {
      printf "%s: median %.1f ms, first quartile %.1f, least %.1f\n",
        b, a[int((NR + 1) / 2)] / 10, a[int((NR + 3) / 4)] / 10, a[1] / 10 }'
done
