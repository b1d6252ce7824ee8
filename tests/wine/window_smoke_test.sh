#!/usr/bin/env bash
# The Win32 window under Wine on a private X server, driven as a person
# drives it: the path typed and Unpack clicked with real X input (XTest,
# through xdotool), the window closed with Alt+F4. What the window shows is
# read from outside through Win32 (window_probe.exe); the files and FS.log
# from the disk.
#
#   window_smoke_test.sh CASE QUARLEX_EXE WINDOW_PROBE_EXE FIXTURE_EXE
#     CASE: unpack_directory, close_during_run, startup_192dpi,
#           unicode_directory (a client directory with a Korean name, typed
#           into the text box on a system whose ANSI code page cannot spell it),
#           failure_reason (a missing archive: the status line's tool tip says
#           why; the directory unpacked next clears it),
#           lone_surrogate (a text holding a lone UTF-16 surrogate is refused,
#           though a directory with U+FFFD in its place exists),
#           surrogate_during_run (such a text put into the text box during a
#           run fails the run; nothing reaches that other directory)
# Exit status 77 when no X server can be started here (ctest: skipped).
set -euo pipefail
case_name=$1 quarlex=$2 probe=$3 fixture=$4

fail() {
  echo "FAIL: $*" >&2
  [ -s "${work:-}/app.log" ] && { echo "--- program output:"; tail -20 "$work/app.log"; } >&2
  exit 1
}
probe() { wine "$probe" "$@" 2>/dev/null | tr -d '\r'; }
state() { probe state | sed -n "s/^$1=//p"; }
expect_state() {
  local got
  got=$(state "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
# The Windows name of a Linux path (Wine's Z: drive is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

work=$(mktemp -d /tmp/quarlex-wine-window-XXXXXX)
xvfb_pid= app_pid= restore_dpi=
cleanup() {
  [ -n "$restore_dpi" ] &&
    wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1 || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

command -v Xvfb >/dev/null && command -v xdotool >/dev/null &&
  command -v xclip >/dev/null ||
  { echo "SKIP: Xvfb, xdotool or xclip is not installed"; exit 77; }
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] ||
  { echo "SKIP: Xvfb did not start: $(cat "$work/xvfb.log")"; exit 77; }
export DISPLAY=":$(cat "$work/display")"

files=300 dpi=96
case $case_name in
close_during_run | surrogate_during_run) files=4000 ;;
startup_192dpi)
  # Wine takes the screen's DPI from the registry of the prefix; these tests
  # run one at a time, so it is changed for this one alone.
  dpi=192
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d 192 /f >/dev/null 2>&1 || fail "cannot set the DPI"
  restore_dpi=1
  ;;
esac
wine "$fixture" "$(winpath "$work")" "$files" || fail "fixture not made"
client="$work/client"
typed="$(winpath "$client")\\"
# What the probe, an ANSI program, reads back of the typed text.
typed_ansi=$typed
if [ "$case_name" = unicode_directory ]; then
  korean=$'\xed\x81\xb4\xeb\x9d\xbc\xec\x9d\xb4\xec\x96\xb8\xed\x8a\xb8'  # 클라이언트
  mv "$client" "$work/$korean"
  client="$work/$korean"
  typed="$(winpath "$client")\\"
  typed_ansi="$(winpath "$work")\\?????\\"
  # FS.log's directory lines are in the ANSI code page (1252 here).
  sed -i "s/\\\\client\\\\\r\$/\\\\?????\\\\\r/" "$work/expected_FS.log"
fi
case $case_name in
failure_reason)
  typed="$(winpath "$client")\\nothere.grf"
  typed_ansi=$typed
  ;;
lone_surrogate)
  # The directory the text would name were the surrogate U+FFFD.
  mv "$client" "$work/pl"$'\xef\xbf\xbd'"ain"
  typed="$(winpath "$work")\\"
  typed_ansi=$typed
  ;;
esac

wine "$quarlex" >"$work/app.log" 2>&1 &
app_pid=$!
# The first window in a new Wine prefix is slow to appear (15 s and more
# seen when the machine is busy).
probe wait-window 180000 || fail "the window did not appear"
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quarlex by Velmor$' |
      head -1) || true
[ -n "$wid" ] || fail "no visible X window titled 'Quarlex by Velmor'"
# No window manager runs here: the keyboard focus is given to the window
# directly, once it is mapped.
focused=
for _ in $(seq 50); do
  if xdotool windowfocus --sync "$wid" 2>/dev/null; then focused=1; break; fi
  sleep 0.2
done
[ -n "$focused" ] || fail "the window cannot take the keyboard focus"

# Right after start: the layout in twips at the screen's DPI, each control
# at the left edge and the full width.
px() { echo $((($1 * dpi + 720) / 1440)); }
expect_state caption "Quarlex by Velmor"
expect_state client "$(px 4695)x$(px 1710)"
expect_state sizable 0
expect_state maximizable 0
expect_state menu 0
expect_state Label1 'Enter Ragnarok Dir (C:\Program Files\Gravity\RagnarokOnline\)'
for row in "Label1 0 255" "Text1 240 285" "Command1 600 375" \
           "Label3 1080 255" "ProgressBar1 1440 255"; do
  read -r name top height <<<"$row"
  expect_state "${name}_rect" "0,$(px "$top"),$(px 4695),$(px "$height")"
done
expect_state Text1 ""
expect_state Command1 "Unpack"
expect_state Command1_enabled 1
expect_state Label3 "Status"
expect_state progress 0/10000
expect_state focus Text1

# The focus is Text1's in fact: typed keys land there. Enter and Escape press
# nothing: the status line stays as it was.
# Characters without a key of their own cannot be typed reliably through
# xdotool under Wine (a temporary key mapping per character, which Wine
# sees late); the Korean part is pasted, as a user with a Korean keyboard
# layout missing would enter it.
if [ "$case_name" = unicode_directory ]; then
  xdotool type --delay 15 "$(winpath "$work")\\"
  printf "%s" "$korean" | xclip -selection clipboard 2>/dev/null
  xdotool key ctrl+v
  sleep 0.5
  xdotool type '\'
else
  xdotool type --delay 15 "$typed"
fi
for _ in $(seq 50); do [ "$(state Text1)" = "$typed_ansi" ] && break; sleep 0.2; done
expect_state Text1 "$typed_ansi"
xdotool key Return Escape
sleep 1
expect_state Label3 "Status"
[ ! -e "$client/FS.log" ] || fail "Enter or Escape started a run"

if [ "$case_name" = lone_surrogate ]; then
  # No keyboard types a lone surrogate; it arrives as a paste would put it.
  probe set-text1 "$(winpath "$work")\\pl\\uDC00ain\\" || fail "cannot set Text1"
fi
if [ "$case_name" != startup_192dpi ]; then
  read -r x y < <(state Command1_center)
  xdotool mousemove --sync "$x" "$y" click 1
fi

case $case_name in
startup_192dpi)
  # Tab moves between Text1 and Command1 only; Enter and Escape do not
  # press the button even when it has the focus.
  xdotool key Tab
  sleep 0.5
  expect_state focus Command1
  xdotool key Return Escape
  sleep 1
  expect_state Label3 "Status"
  [ ! -e "$client/FS.log" ] || fail "Enter or Escape pressed the focused button"
  xdotool key Tab
  sleep 0.5
  expect_state focus Text1
  xdotool key --window "$wid" alt+F4
  probe wait-gone 20000 || fail "the window did not close"
  ;;
unpack_directory | unicode_directory)
  probe wait-status "Decoded all Files, have fun" 120000 ||
    fail "the command did not finish"
  expect_state Label3 "Decoded all Files, have fun"
  expect_state Command1 "Unpack"
  expect_state Command1_enabled 1
  expect_state progress 0/10000
  expect_state Text1 "$typed_ansi"
  cmp "$client/FS.log" "$work/expected_FS.log" || fail "FS.log differs"
  diff -r --exclude=FS.log --exclude='*.grf' "$work/expected" "$client" ||
    fail "the unpacked tree differs from the archives' content"
  # Closing the window ends the program.
  xdotool key --window "$wid" alt+F4
  probe wait-gone 20000 || fail "the window did not close"
  ;;
failure_reason)
  probe wait-status "nothere.grf : Error, Unpacking Aborted" 60000 ||
    fail "the missing archive did not fail"
  expect_state Text1 "$(winpath "$client")\\"
  # The reason, as quarlex-cli prints it: the operation, the path and the
  # system's text.
  tip=$(probe tips | sed -n 's/^Label3_tip=//p')
  [[ "$tip" == *"open for reading '$(winpath "$client")\\nothere.grf': "?* ]] ||
    fail "the status line's tool tip is '$tip'"
  # Text1 names the client directory now: Unpack again unpacks it, and the
  # old reason goes with the old status text.
  # The pointer is still on Command1. (`mousemove --sync` to where it
  # already is would wait out xdotool's 15 s limit over a Wine window.)
  xdotool click 1
  probe wait-status "Decoded all Files, have fun" 120000 ||
    fail "the second command did not finish"
  tip=$(probe tips | sed -n 's/^Label3_tip=//p')
  [ -z "$tip" ] || fail "the status line's tool tip is still '$tip'"
  probe tips | grep -qE '^ProgressBar1_tip=[0-9]+/[0-9]+$' ||
    fail "the bar's tool tip is '$(probe tips)'"
  cmp "$client/FS.log" "$work/expected_FS.log" || fail "FS.log differs"
  xdotool key --window "$wid" alt+F4
  probe wait-gone 20000 || fail "the window did not close"
  ;;
lone_surrogate)
  probe wait-status "path refused: character " 60000 ||
    fail "the text with a lone surrogate was not refused"
  # "Z:", the directory, "\pl", then the surrogate.
  expect_state Label3 "path refused: character $(( ${#work} + 6 )) is a lone UTF-16 surrogate"
  expect_state Command1 "Unpack"
  expect_state Command1_enabled 1
  tip=$(probe tips | sed -n 's/^Label3_tip=//p')
  [[ "$tip" == *"lone UTF-16 surrogate"* ]] || fail "the status line's tool tip is '$tip'"
  [ -z "$(find "$work" -name FS.log)" ] || fail "a directory was unpacked"
  xdotool key --window "$wid" alt+F4
  probe wait-gone 20000 || fail "the window did not close"
  ;;
surrogate_during_run)
  # A directory with U+FFFD where the text has its surrogate, holding every
  # directory of the client's tree: were the surrogate read as U+FFFD, the
  # rest of the run would go there and succeed.
  other="$work/pl"$'\xef\xbf\xbd'"ain"
  mkdir "$other"
  (cd "$work/expected" && find . -type d -exec mkdir -p "$other/{}" \;)
  probe wait-status "data.grf : Unpacking " 60000 || fail "the run did not start"
  probe set-text1 "$(winpath "$work")\\pl\\uDC00ain\\" || fail "cannot set Text1"
  probe wait-status " : Error, Unpacking Aborted" 120000 ||
    fail "the run did not fail"
  tip=$(probe tips | sed -n 's/^Label3_tip=//p')
  [[ "$tip" == *"not valid UTF-8"* ]] || fail "the status line's tool tip is '$tip'"
  [ -z "$(find "$other" -type f)" ] || fail "files were written into $other"
  expect_state Command1 "Unpack"
  xdotool key --window "$wid" alt+F4
  probe wait-gone 20000 || fail "the window did not close"
  ;;
close_during_run)
  probe wait-status "data.grf : Unpacking " 60000 ||
    fail "the run did not start"
  xdotool key alt+F4
  probe wait-gone 20000 || fail "the window did not close during the run"
  # The run stopped at its next event point: the table of data.grf was
  # logged whole, edata000.grf was never opened.
  grep -c $'^\r$' "$client/FS.log" | grep -qx 1 ||
    fail "FS.log should hold exactly one block"
  [ "$(find "$work/expected" -type f | wc -l)" -gt \
    "$(find "$client" -type f ! -name '*.grf' ! -name FS.log | wc -l)" ] ||
    fail "every file was unpacked; the close did not stop the run"
  # What one thread leaves, though the window unpacks on threads: the files
  # of data.grf's first entries in table order, up to where the run
  # stopped, and none that the workers had made ahead; nothing temporary.
  # FS.log's names are in the ANSI code page (Wine's follows LANG), the
  # disk's in UTF-8.
  case ${LANG:-} in ko_KR*) ansi=CP949 ;; ja_JP*) ansi=CP932 ;; *) ansi=CP1252 ;; esac
  written=$(cd "$client" && find . -type f ! -name '*.grf' ! -name FS.log | wc -l)
  awk '{ sub(/\r$/, "") } NR > 2 && /^$/ { exit } NR > 2 && /^F / { print substr($0, 3) }' \
    "$work/expected_FS.log" | iconv -f "$ansi" -t UTF-8 | tr '\\' / | while IFS= read -r name; do
      if [ -f "$work/expected/$name" ]; then printf '%s\n' "$name"; fi
    done | awk -v n="$written" '!seen[$0]++ && ++count <= n' | sort >"$work/first-files.txt"
  (cd "$client" && find . -type f ! -name '*.grf' ! -name FS.log | sed 's|^\./||' | sort) \
    >"$work/files-on-disk.txt"
  cmp -s "$work/first-files.txt" "$work/files-on-disk.txt" ||
    fail "the files on disk are not data.grf's first $written: $(diff "$work/first-files.txt" "$work/files-on-disk.txt" | head -6)"
  ! find "$client" -iname '.quarlex-*' | grep -q . || fail "a temporary file is left"
  ;;
esac

for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$app_pid" 2>/dev/null; then fail "the program did not exit"; fi
wait "$app_pid" || fail "the program exited with status $?"
app_pid=
echo "PASS: $case_name"
