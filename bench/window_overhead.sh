#!/usr/bin/env bash
# The window's overhead: the window (under Xvfb, driven with xdotool) and
# quarlex-cli with its default thread count unpack the same client,
# alternating; medians and their ratio. The window's run uses the command
# line's default threads too, so the ratio is what the window itself costs.
#
#   bench/window_overhead.sh [BUILD_DIR]   RUNS [5], WORK [BUILD_DIR/bench-work],
#                                          TREE [generated]
#
# TREE=generated: a generated ~30,000-entry data.grf (make_bench_client),
# the window given the archive's path. TREE=system: the client of
# bench/make_system_tree.sh (a real tree in several archives), the window
# given the directory. The window must be built with its test hook
# (QUARLEX_GUI_TEST_HOOK, on in builds with tests): its state report tells
# when the run has ended. The window's time runs from the click on Unpack to
# the closing status text (polled every 50 ms); the tool's from its start to
# its exit. Each run unpacks into the client directory, emptied (but for the
# archives) and synced before each run.
build=$(realpath "${1:-build/release}")
runs=${RUNS:-5}
tree=${TREE:-generated}
work=$(realpath -m "${WORK:-$build/bench-work}")
export QUARLEX=$build/quarlex LSAN_SUPPRESSIONS=/dev/null
source "$(dirname "$0")/../tests/gui/gui_test_lib.sh"
cli=$build/quarlex-cli

case $tree in
generated)
  dir=$work/window-client
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    "$build/bench/make_bench_client" "$dir" 29000 300 10 2026 1 >/dev/null
    touch "$dir/.complete"
  fi
  typed=$dir/data.grf closing="Decoded data.grf, have fun" operand=$dir/data.grf
  ;;
system)
  "$(dirname "$0")/make_system_tree.sh" "$build" "$work/system" >&2
  dir=$work/system/client
  typed=$dir/ closing="Decoded all Files, have fun" operand=$dir/
  ;;
*) fail "TREE is generated or system" ;;
esac
entries=0
for archive in "$dir"/*.grf; do
  entries=$((entries + $("$cli" list "$archive" | wc -l) - 2))
done

empty_dir() {
  find "$dir" -mindepth 1 -maxdepth 1 ! -name '*.grf' ! -name .complete \
    -exec rm -rf {} +
  sync
}
now() { date +%s.%N; }

start_x 96
start_app
cat "$dir"/*.grf >/dev/null
window_times=() cli_times=()
for ((round = 1; round <= runs; ++round)); do
  empty_dir
  click_text1
  xdotool key ctrl+a
  type_text "$typed"
  wait_until 10 state_is text1 "$typed" || fail "Text1 did not take the path"
  start=$(now)
  click_command1
  wait_until 600 state_is label3 "$closing" || fail "the window did not finish"
  window_times+=("$(echo "$(now) - $start" | bc)")
  wait_until 10 state_is running 0 || fail "the command did not end"

  empty_dir
  start=$(now)
  "$cli" unpack -q "$operand" || fail "quarlex-cli failed"
  cli_times+=("$(echo "$(now) - $start" | bc)")
  echo "round $round of $runs: window ${window_times[-1]} s, quarlex-cli ${cli_times[-1]} s" >&2
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
w=$(median "${window_times[@]}")
c=$(median "${cli_times[@]}")
echo "Client: $dir ($tree), $entries entries; CPUs usable: $(nproc)"
awk -v w="$w" -v c="$c" -v r="$runs" 'BEGIN {
  printf "Medians of %d alternating runs: window %.2f s, quarlex-cli (default jobs) %.2f s, ratio %.2f\n", r, w, c, w / c }'
