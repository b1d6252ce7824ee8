#!/usr/bin/env bash
# Runs every fuzz target of a fuzz-preset build at once, each for SECONDS.
#   fuzz/run_fuzzers.sh BUILD_DIR SECONDS [WORKERS]
# WORKERS > 1 runs each target in libFuzzer's fork mode with that many
# worker processes. Each target grows its own corpus in BUILD_DIR/corpus/T
# (seeded from the writer-made BUILD_DIR/fuzz/seeds/T), keeps its log in
# BUILD_DIR/fuzz-logs/T.log and any crashing input in BUILD_DIR/artifacts/T/.
# Exits 1 when any target found a crash, a leak, a timeout or a broken
# invariant.
set -uo pipefail

build=${1:?usage: run_fuzzers.sh BUILD_DIR SECONDS [WORKERS]}
seconds=${2:?usage: run_fuzzers.sh BUILD_DIR SECONDS [WORKERS]}
workers=${3:-1}

# Longest input per target: enough for archives of a few dozen entries,
# small enough to keep the executions fast.
declare -A max_len=(
  [decompress_fuzzer]=4096
  [archive_directory_fuzzer]=16384
  [unpack_fuzzer]=8192
  [readable_file_fuzzer]=1024
)

pids=()
targets=()
for target in decompress_fuzzer archive_directory_fuzzer unpack_fuzzer \
              readable_file_fuzzer; do
  binary="$build/fuzz/$target"
  [ -x "$binary" ] || continue
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts" "$build/fuzz-logs"
  mode=()
  [ "$workers" -gt 1 ] && mode=(-fork="$workers" -ignore_crashes=0)
  # CPU seconds of the target and every worker it ran, when time(1) is there.
  timer=()
  [ -x /usr/bin/time ] && timer=(/usr/bin/time -f '%U %S' -o "$build/fuzz-logs/$target.cpu")
  "${timer[@]}" "$binary" "${mode[@]}" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -max_len="${max_len[$target]}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" \
    "$corpus" "$build/fuzz/seeds/$target" \
    >"$build/fuzz-logs/$target.log" 2>&1 &
  pids+=($!)
  targets+=("$target")
done

if [ ${#targets[@]} -eq 0 ]; then
  echo "run_fuzzers.sh: no fuzz targets under $build/fuzz" >&2
  exit 1
fi

status=0
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  log="$build/fuzz-logs/$target.log"
  runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$log" |
         awk '{s += $2} END {print s + 0}')
  [ "$runs" -eq 0 ] &&
    runs=$(grep -Eo '#[0-9]+' "$log" | tail -1 | tr -d '#')
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1)
  cpu=$(tail -n 1 "$build/fuzz-logs/$target.cpu" 2>/dev/null |
        awk '{printf "%.2f", ($1 + $2) / 3600}')
  echo "$target: $result, ${runs:-0} executions in ${seconds}s x $workers" \
       "(${cpu:-?} CPU hours), ${cov:-cov: ?}"
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$log" | head -20
    echo "  log: $log"
  fi
done
exit $status
