#!/usr/bin/env bash
# The window's overhead: the window (under Xvfb, driven with xdotool) and
# quarlex-cli on one thread unpack the same generated ~30,000-entry archive,
# alternating; medians and their ratio.
#
#   bench/window_overhead.sh [BUILD_DIR]      RUNS [5], WORK [BUILD_DIR/bench-work]
#
# The window must be built with its test hook (QUARLEX_GUI_TEST_HOOK, on in
# builds with tests): its state report tells when the run has ended. The
# window's time runs from the click on Unpack to the closing status text
# (polled every 50 ms); the tool's from its start to its exit. Each run
# unpacks into the archive's own directory, emptied (but for the archive)
# and synced before each run.
build=$(realpath "${1:-build/release}")
runs=${RUNS:-5}
work=$(realpath -m "${WORK:-$build/bench-work}")
export QUARLEX=$build/quarlex LSAN_SUPPRESSIONS=/dev/null
source "$(dirname "$0")/../tests/gui/gui_test_lib.sh"
cli=$build/quarlex-cli

dir=$work/window-client
if [ ! -f "$dir/.complete" ]; then
  rm -rf "$dir"
  "$build/bench/make_bench_client" "$dir" 29000 300 10 2026 1 >/dev/null
  touch "$dir/.complete"
fi
entries=$("$cli" list "$dir/data.grf" | wc -l)

empty_dir() {
  find "$dir" -mindepth 1 ! -name data.grf ! -name .complete -delete
  sync
}
now() { date +%s.%N; }

start_x 96
start_app
cat "$dir/data.grf" >/dev/null
window_times=() cli_times=()
for ((round = 1; round <= runs; ++round)); do
  empty_dir
  click_text1
  xdotool key ctrl+a
  type_text "$dir/data.grf"
  wait_until 10 state_is text1 "$dir/data.grf" || fail "Text1 did not take the path"
  start=$(now)
  click_command1
  wait_until 600 state_is label3 "Decoded data.grf, have fun" ||
    fail "the window did not finish"
  window_times+=("$(echo "$(now) - $start" | bc)")
  wait_until 10 state_is running 0 || fail "the command did not end"

  empty_dir
  start=$(now)
  "$cli" unpack -q --jobs 1 "$dir/data.grf" || fail "quarlex-cli failed"
  cli_times+=("$(echo "$(now) - $start" | bc)")
  echo "round $round of $runs: window ${window_times[-1]} s, quarlex-cli ${cli_times[-1]} s" >&2
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
w=$(median "${window_times[@]}")
c=$(median "${cli_times[@]}")
echo "Archive: $dir/data.grf, $entries entries"
awk -v w="$w" -v c="$c" -v r="$runs" 'BEGIN {
  printf "Medians of %d alternating runs: window %.2f s, quarlex-cli --jobs 1 %.2f s, ratio %.2f\n", r, w, c, w / c }'
