#!/usr/bin/env bash
# The Win32 window under Wine on a private X server, driven as a person
# drives it: the path typed and Unpack clicked with real X input (XTest,
# through xdotool), the window closed with Alt+F4. What the window shows is
# read from outside through Win32 (window_probe.exe); the files and FS.log
# from the disk.
#
#   window_smoke_test.sh CASE QUARLEX_EXE WINDOW_PROBE_EXE FIXTURE_EXE ONE_THREAD_RUN_EXE
#     CASE: unpack_directory, close_during_run, startup_192dpi,
#           unicode_directory (a client directory with a Korean name, typed
#           into the text box on a system whose ANSI code page cannot spell it),
#           failure_reason (a missing archive: the status line's tool tip says
#           why; the directory unpacked next clears it),
#           lone_surrogate (a text holding a lone UTF-16 surrogate is refused,
#           though a directory with U+FFFD in its place exists),
#           surrogate_during_run (such a text put into the text box during a
#           run fails the run; nothing reaches that other directory),
#           edit_during_run (Text1 edited by typing in the middle of a run on
#           threads: the files, FS.log and what the window shows are those
#           of one thread with the same edit at the same event point)
# Exit status 77 when no X server can be started here (ctest: skipped).
set -euo pipefail
case_name=$1 quarlex=$2 probe=$3 fixture=$4 one_thread=${5:-}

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
# Enough that what is done once the first archive shows a file entry
# (a close, an edit) lands within that archive's file pass: on threads a
# few thousand files take a fraction of a second, less than a Wine
# process's start.
close_during_run | surrogate_during_run | edit_during_run) files=20000 ;;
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
edit_during_run)
  # The directory the edit names: the tree's directories and the archives,
  # so that the run goes on there and unpacks the later archive there.
  other="$work/client2"
  typed_other="$(winpath "$other")\\"
  mkdir "$other"
  (cd "$work/expected" && find . -mindepth 1 -type d -exec mkdir -p "$other/{}" \;)
  cp "$client"/*.grf "$other"/
  cp -a "$client" "$client.before"
  cp -a "$other" "$other.before"
  ;;
close_during_run) cp -a "$client" "$client.before" ;;
surrogate_during_run)
  # A directory with U+FFFD where the text has its surrogate, holding every
  # directory of the client's tree: were the surrogate read as U+FFFD, the
  # rest of the run would go there and succeed. Made before the run, which
  # would be over before it was.
  other="$work/pl"$'\xef\xbf\xbd'"ain"
  mkdir "$other"
  (cd "$work/expected" && find . -type d -exec mkdir -p "$other/{}" \;)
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
if [ "$case_name" != startup_192dpi ] && [ "$case_name" != edit_during_run ]; then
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
edit_during_run)
  [ -n "$one_thread" ] || fail "no one_thread_run given"
  read -r x y < <(state Command1_center)
  read -r text1_x text1_y < <(state Text1_center)
  text1_width=$(state Text1_rect | cut -d, -f3)
  # The probe watches from before the click, so that it is up when the run
  # starts: a Wine process takes a while to start.
  coproc WATCH { wine "$probe" watch-edit "$typed" 120000 2>/dev/null; }
  watched() { local line; read -r line <&"${WATCH[0]}" || return 1; printf '%s' "${line%$'\r'}"; }
  [ "$(watched)" = ready ] || fail "the watching probe did not start"
  xdotool mousemove --sync "$x" "$y" click 1
  [ "$(watched)" = unpacking ] || fail "the run showed no file entry"
  # A click past the end of Text1's text puts the caret there, Left before
  # the final "\", and the one key typed there is the one edit: the text
  # goes from the client to client2 at one event point.
  xdotool mousemove "$((text1_x + text1_width / 2 - 4))" "$text1_y" click 1 key Left key 2
  before=$(watched) after=$(watched) || fail "the probe saw no edit"
  wait "$WATCH_PID" || fail "the watching probe failed"
  probe wait-status "Decoded all Files, have fun" 120000 || fail "the run did not end well"
  expect_state Text1 "$typed_other"
  IFS=$'\t' read -r before_status before_tip <<<"${before#before=}"
  IFS=$'\t' read -r after_status after_tip <<<"${after#after=}"
  [[ "$before_status" == "data.grf : Unpacking "* && "$after_status" == "data.grf : Unpacking "* ]] ||
    fail "the edit landed between '$before_status' and '$after_status', not in data.grf's file pass: the fixture is too small here"
  # The event point, from the files: on one thread, data.grf's entries
  # before it go into the client, those from it on into client2. The
  # first of its files missing from the client is that of the event
  # point, or of the first entry after it that writes a file.
  case ${LANG:-} in ko_KR*) ansi=CP949 ;; ja_JP*) ansi=CP932 ;; *) ansi=CP1252 ;; esac
  last=$(awk '{ sub(/\r$/, "") } NR > 2 && /^$/ { exit } NR > 2 { n++ } END { print n - 1 }' \
    "$work/expected_FS.log")
  edit_at= previous=-1
  while IFS=$'\t' read -r i name; do
    [ -f "$work/expected/$name" ] || continue
    if [ ! -f "$client/$name" ]; then edit_at=$i; break; fi
    previous=$i
  done < <(awk '{ sub(/\r$/, "") } NR > 2 && /^$/ { exit }
                NR > 2 && /^F / { print NR - 3 "\t" substr($0, 3) }' "$work/expected_FS.log" |
           iconv -f "$ansi" -t UTF-8 | tr '\\' /)
  [ -n "$edit_at" ] ||
    fail "every file of data.grf is in the client: the edit was not followed"
  # The probe saw the window before and after the edit; the event point
  # lies between.
  [ "$before_tip" = "" ] || [ "${before_tip%/*}" -le "$edit_at" ] ||
    fail "the files split at entry $edit_at, before the edit's event point (at or after $before_tip)"
  [ "$previous" -lt "${after_tip%/*}" ] ||
    fail "the files split at entry $edit_at, after the edit's event point (at or before $after_tip)"
  echo "Text1 edited at data.grf's entry $edit_at/$last (the window showed $before_tip, then $after_tip)"
  # The window's outcome set aside; the directories again as before the
  # run, and the same command on one thread with the edit at that point.
  tips=$(probe tips)
  for d in "$client" "$other"; do
    mv "$d" "$d.window"
    cp -a "$d.before" "$d"
  done
  wine "$one_thread" "$typed" edit "data.grf : Unpacking " "$edit_at/$last" "$typed_other" \
    2>"$work/one-thread.err" | tr -d '\r' >"$work/one-thread.txt" ||
    fail "one_thread_run failed: $(cat "$work/one-thread.err")"
  one() { sed -n "s/^$1=//p" "$work/one-thread.txt"; }
  [ "$(one acted)" = 1 ] || fail "one thread never reached entry $edit_at/$last"
  for d in "$client" "$other"; do
    diff -r "$d.window" "$d" >&2 || fail "$d: the window on threads left otherwise than one thread"
  done
  expect_state Label3 "$(one label3)"
  expect_state Command1 "$(one command1)"
  [ "$(one text1)" = "$typed_other" ] || fail "one thread ended with Text1 '$(one text1)'"
  [ "$(sed -n 's/^Label3_tip=//p' <<<"$tips")" = "$(one label3_tooltip)" ] &&
    [ "$(sed -n 's/^ProgressBar1_tip=//p' <<<"$tips")" = "$(one progress_tooltip)" ] ||
    fail "the tool tips are '$tips', one thread's '$(one label3_tooltip)' and '$(one progress_tooltip)'"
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
  # And exactly what one thread leaves, FS.log included, closed at the
  # event point of the first file not written (or of an entry before it
  # that writes none: the same files).
  [ -n "$one_thread" ] || fail "no one_thread_run given"
  stop_at=
  while IFS=$'\t' read -r i name; do
    if [ -f "$work/expected/$name" ] && [ ! -f "$client/$name" ]; then stop_at=$i; break; fi
  done < <(awk '{ sub(/\r$/, "") } NR > 2 && /^$/ { exit }
                NR > 2 && /^F / { print NR - 3 "\t" substr($0, 3) }' "$work/expected_FS.log" |
           iconv -f "$ansi" -t UTF-8 | tr '\\' /)
  last=$(awk '{ sub(/\r$/, "") } NR > 2 && /^$/ { exit } NR > 2 { n++ } END { print n - 1 }' \
    "$work/expected_FS.log")
  mv "$client" "$client.window"
  cp -a "$client.before" "$client"
  wine "$one_thread" "$typed" close "data.grf : Unpacking " "$stop_at/$last" \
    2>"$work/one-thread.err" | tr -d '\r' >"$work/one-thread.txt" ||
    fail "one_thread_run failed: $(cat "$work/one-thread.err")"
  grep -qx acted=1 "$work/one-thread.txt" || fail "one thread never reached entry $stop_at/$last"
  diff -r "$client.window" "$client" >&2 ||
    fail "the window closed on threads left otherwise than one thread"
  ;;
esac

for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$app_pid" 2>/dev/null; then fail "the program did not exit"; fi
wait "$app_pid" || fail "the program exited with status $?"
app_pid=
echo "PASS: $case_name"
