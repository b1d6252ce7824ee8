# Helpers for the window tests: a private X server, the program under test,
# real input through XTest (xdotool), and the window's state report.
#
# Needs: QUARLEX (the program), GUI_FIXTURE, SEND_CLOSE_REQUEST and
# LSAN_SUPPRESSIONS from the environment (set by ctest).

set -euo pipefail

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarlex-gui.XXXXXX")
XVFB_PID=
APP_PID=
# The window rewrites its state report (a write and a rename) up to once a
# frame; on a disk file system each rename may wait for the data to reach
# the disk, which would slow the runs under test, so it goes to memory when
# the machine has /dev/shm.
STATE_DIR="$WORK"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  STATE_DIR=$(mktemp -d /dev/shm/quarlex-gui.XXXXXX)
fi
STATE="$STATE_DIR/state"
WINDOW=
DPI=96

cleanup() {
  local rc=$?
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
    kill "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  if [ "$STATE_DIR" != "$WORK" ]; then
    cp "$STATE_DIR"/state* "$WORK"/ 2>/dev/null || true
    rm -rf "$STATE_DIR"
  fi
  if [ "$rc" -eq 0 ] && [ -z "${KEEP_WORK:-}" ]; then
    rm -rf "$WORK"
  else
    echo "work directory kept: $WORK" >&2
  fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$STATE" ]; then
    echo "--- last window state:" >&2
    cat "$STATE" >&2
  fi
  exit 1
}

# Polls COMMAND... every 50 ms until it succeeds or SECONDS pass.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Starts Xvfb on a display number it picks itself (so tests run side by
# side) at DPI dots per inch.
start_x() {
  DPI=${1:-96}
  local fifo="$WORK/displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi "$DPI" -nolisten tcp \
    3>"$fifo" >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  local number
  read -r -t 30 number <"$fifo" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
  export DISPLAY=":$number"
}

# The value of KEY in the window's state report ("" when absent). The report
# escapes backslashes and newlines.
state() {
  local line
  line=$(grep -m1 "^$1=" "$STATE" 2>/dev/null) || true
  local v=${line#*=}
  v=${v//\\\\/$'\x01'}
  v=${v//\\n/$'\n'}
  printf '%s' "${v//$'\x01'/\\}"
}

state_is() { [ "$(state "$1")" = "$2" ]; }

expect_state() {
  local actual
  actual=$(state "$1")
  [ "$actual" = "$2" ] || fail "$1 is '$actual', expected '$2'"
}

# Starts the program with its state report on and waits for its window; as
# a window manager would, gives the new window the keyboard focus.
start_app() {
  QUARLEX_TEST_STATE_FILE="$STATE" \
    LSAN_OPTIONS="suppressions=$LSAN_SUPPRESSIONS:print_suppressions=0" \
    "$QUARLEX" >"$WORK/app.log" 2>&1 &
  APP_PID=$!
  WINDOW=$(timeout 60 xdotool search --sync --name '^Quarlex by Velmor$' | head -n1) ||
    fail "no window appeared: $(cat "$WORK/app.log")"
  wait_until 30 state_is shown 1 || fail "no state report"
  xdotool windowfocus --sync "$WINDOW"
}

# Pixels for TWIPS at the server's DPI, as the window computes them.
px() { echo $(( ($1 * DPI + 720) / 1440 )); }

# Moves the pointer to the middle of a control given by its top and height
# in twips, and clicks there with the left button.
click_at_twips() {
  local top=$1 height=$2
  xdotool mousemove --window "$WINDOW" "$(( $(px 4695) / 2 ))" \
    "$(( $(px "$top") + $(px "$height") / 2 ))" click 1
}
click_command1() { click_at_twips 600 375; }
click_text1() { click_at_twips 240 285; }

# "R,G,B" of the window's pixel at X,Y in IMAGE (a screenshot of it).
pixel() {
  local p="p{$2,$3}"
  convert "$1" -format \
    "%[fx:int(255*$p.r+.5)],%[fx:int(255*$p.g+.5)],%[fx:int(255*$p.b+.5)]" info:-
}

# Checks in a screenshot of the window whether ProgressBar1 is filled
# (FILLED=1) or not (0) at FRACTION of its width: the fill is the bar's
# selection colour 0,120,215.
expect_bar_fill() {
  local image=$1 fraction=$2 filled=$3
  local x y color
  x=$(awk -v w="$(px 4695)" -v f="$fraction" 'BEGIN { printf "%d", w * f }')
  y=$(( $(px 1440) + $(px 255) / 2 ))
  color=$(pixel "$image" "$x" "$y")
  if [ "$filled" = 1 ]; then
    [ "$color" = "0,120,215" ] || fail "bar not filled at $fraction: $color"
  else
    [ "$color" != "0,120,215" ] || fail "bar filled at $fraction"
  fi
}

type_text() { xdotool type --delay 10 -- "$1"; }

# Presses and releases each key named, one after the other, as a hand does.
press_keys() {
  local k
  for k in "$@"; do
    xdotool keydown "$k"
    sleep 0.05
    xdotool keyup "$k"
    sleep 0.05
  done
}

# Waits for the program to end by itself and checks its exit status.
expect_exit() {
  local seconds=$1 rc=0
  wait_until "$seconds" bash -c "! kill -0 $APP_PID 2>/dev/null" ||
    fail "the program did not exit within $seconds s"
  wait "$APP_PID" || rc=$?
  APP_PID=
  [ "$rc" -eq 0 ] || fail "the program exited with $rc: $(cat "$WORK/app.log")"
}

# Every file and directory under DIR (but the archives and FS.log) is the
# one under EXPECTED/tree, byte for byte, and nothing is missing.
expect_tree() {
  local dir=$1 expected=$2
  diff <(cd "$expected/tree" && find . -mindepth 1 | sort) \
    <(cd "$dir" && find . -mindepth 1 ! -name '*.grf' ! -name FS.log | sort) >&2 ||
    fail "the unpacked tree differs from the expected one"
  diff -r "$expected/tree" "$dir" -x '*.grf' -x FS.log >&2 ||
    fail "unpacked file contents differ"
}

expect_log() {
  cmp "$1/FS.log" "$2/FS.log" >&2 || fail "FS.log differs from the expected log"
}
