#!/usr/bin/env bash
# The Win32 window's overhead under Wine: quarlex.exe (on a private Xvfb,
# Unpack clicked with xdotool) and quarlex-cli.exe with its default thread
# count unpack the same client, alternating; medians and their ratio.
#
#   bench/window_overhead_wine.sh [MINGW_BUILD] [LINUX_BUILD]
#       MINGW_BUILD [build/mingw]: quarlex.exe, quarlex-cli.exe and
#       tests/wine/window_probe.exe; its Wine prefix (made by
#       tests/wine/run_windows_tests.sh, or here when missing).
#       LINUX_BUILD [build/release]: make_bench_client and quarlex-cli, to
#       make the clients.
#   RUNS [5], WORK [MINGW_BUILD/bench-work], TREE [generated | system]
#
# Both are given the client directory (directory mode): TREE=generated is
# the ~30,000-entry data.grf of bench/window_overhead.sh, TREE=system the
# client of bench/make_system_tree.sh. The window's time runs from the click
# to the moment Command1 is enabled again, watched by window_probe wait-run
# (started before the click; it polls the button's state without sending
# the window a message). The tool's time runs from the start of
# `wine quarlex-cli.exe` to its exit, Wine's process start included (about
# 0.1-0.3 s with the server up, measured and printed here). The client is
# emptied (but for the archives) and synced before each run.
set -euo pipefail
mingw=$(realpath "${1:-build/mingw}")
linux=$(realpath "${2:-build/release}")
runs=${RUNS:-5}
tree=${TREE:-generated}
work=$(realpath -m "${WORK:-$mingw/bench-work}")
exe=$mingw/quarlex.exe cli=$mingw/quarlex-cli.exe
probe_exe=$mingw/tests/wine/window_probe.exe
for f in "$exe" "$cli" "$probe_exe"; do [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }; done

export WINEPREFIX=$mingw/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset LC_ALL LC_CTYPE LANGUAGE
export LANG=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i 2>/dev/null
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
probe() { wine "$probe_exe" "$@" 2>/dev/null | tr -d '\r'; }
state() { probe state | sed -n "s/^$1=//p"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
now() { date +%s.%N; }

mkdir -p "$work"
case $tree in
generated)
  dir=$work/window-client
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    "$linux/bench/make_bench_client" "$dir" 29000 300 10 2026 1 >/dev/null
    touch "$dir/.complete"
  fi
  ;;
system)
  "$(dirname "$0")/make_system_tree.sh" "$linux" "$work/system" >&2
  dir=$work/system/client
  ;;
*) fail "TREE is generated or system" ;;
esac
typed="$(winpath "$dir")\\"

xvfb_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
wineserver -p 2>/dev/null || true
wineboot </dev/null >/dev/null 2>&1
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" \
  2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

empty_dir() {
  find "$dir" -mindepth 1 -maxdepth 1 ! -name '*.grf' ! -name .complete \
    -exec rm -rf {} +
  sync
}

# A Wine process now and then dies at start-up before running any code
# (more often right after a server stopped); such a start is tried again.
for attempt in 1 2 3 4 5; do
  wine "$exe" </dev/null >"$work/app.log" 2>&1 &
  app_pid=$!
  sleep 2
  kill -0 "$app_pid" 2>/dev/null && break
  wait "$app_pid" || true
  app_pid=
  [ "$attempt" = 5 ] && fail "quarlex.exe ended at once, five times"
done
probe wait-window 180000 || fail "the window did not appear: $(cat "$work/app.log")"
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quarlex by Velmor$' | head -1)
for _ in $(seq 50); do xdotool windowfocus --sync "$wid" 2>/dev/null && break; sleep 0.2; done
xdotool type --delay 15 "$typed"
for _ in $(seq 50); do [ "$(state Text1)" = "$typed" ] && break; sleep 0.2; done
[ "$(state Text1)" = "$typed" ] || fail "Text1 did not take the path"
read -r x y < <(state Command1_center)
# The pointer is put on Command1 once, and each round only clicks: xdotool's
# `mousemove --sync` to where the pointer already is waits out its whole
# time limit (15 s) over a Wine window, which once made every run after the
# first seem 15 s slower.
xdotool mousemove "$x" "$y"
for _ in $(seq 50); do
  [ "$(xdotool getmouselocation | sed -n 's/^x:\([0-9]*\) y:\([0-9]*\) .*/\1 \2/p')" = "$x $y" ] && break
  sleep 0.1
done
cat "$dir"/*.grf >/dev/null

start=$(now)
wine "$probe_exe" state >/dev/null 2>&1
probe_start=$(echo "$(now) - $start" | bc)

window_times=() cli_times=()
for ((round = 1; round <= runs; ++round)); do
  empty_dir
  # Read straight from the probe: a filter in between would hold its line
  # back until the probe exits.
  coproc WAITER { wine "$probe_exe" wait-run 900000 2>/dev/null; }
  read -r ready <&"${WAITER[0]}" || fail "the probe did not start"
  [ "${ready%$'\r'}" = ready ] || fail "the probe said '$ready'"
  start=$(now)
  xdotool click 1
  wait "$WAITER_PID" || fail "the run did not end"
  window_times+=("$(echo "$(now) - $start" | bc)")
  [ "$(state Label3)" = "Decoded all Files, have fun" ] ||
    fail "the window ended with '$(state Label3)'"

  empty_dir
  start=$(now)
  wine "$cli" unpack -q "$typed" >/dev/null 2>&1 || fail "quarlex-cli.exe failed"
  cli_times+=("$(echo "$(now) - $start" | bc)")
  echo "round $round of $runs: window ${window_times[-1]} s, quarlex-cli.exe ${cli_times[-1]} s" >&2
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
w=$(median "${window_times[@]}")
c=$(median "${cli_times[@]}")
echo "Client: $dir ($tree); CPUs usable: $(nproc); a Wine process's start: $probe_start s"
slowest=$(printf '%s\n' "${window_times[@]}" | sort -n | tail -1)
awk -v w="$w" -v c="$c" -v r="$runs" -v s="$slowest" 'BEGIN {
  printf "Medians of %d alternating runs: window %.2f s, quarlex-cli.exe (default jobs) %.2f s, ratio %.2f\n", r, w, c, w / c
  printf "Slowest window run (all in one window process): %.2f s, %.2f x the tool'"'"'s median\n", s, s / c }'
