#!/usr/bin/env bash
# The window under a private X server, driven as a person drives it: keys
# typed and buttons clicked through XTest, the window closed through the
# window manager's close request. What the window shows is read from its
# state report; files and FS.log from the disk.
#
#   gui_test.sh CASE     CASE: startup, startup_192dpi, keys, directory,
#                              single_archive, failing_archive,
#                              nothing_found, close_during_run,
#                              edit_during_run
source "$(dirname "$0")/gui_test_lib.sh"

# Each control's rectangle: left edge, top, full width, height from twips.
expect_layout() {
  local width
  width=$(px 4695)
  read -r w h < <(xdotool getwindowgeometry "$WINDOW" |
    sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  [ "$w" = "$width" ] && [ "$h" = "$(px 1710)" ] ||
    fail "window is ${w}x$h, expected ${width}x$(px 1710) at $DPI DPI"
  expect_state width "$width"
  expect_state height "$(px 1710)"
  local row name top height
  for row in "Label1 0 255" "Text1 240 285" "Command1 600 375" \
             "Label3 1080 255" "ProgressBar1 1440 255"; do
    read -r name top height <<<"$row"
    expect_state "${name}_rect" "0,$(px "$top"),$width,$(px "$height")"
  done
  # Not resizable: the window asks for one size as its minimum and maximum.
  local hints
  hints=$(xprop -id "$WINDOW" WM_NORMAL_HINTS)
  grep -q "minimum size: $width by $(px 1710)" <<<"$hints" &&
    grep -q "maximum size: $width by $(px 1710)" <<<"$hints" ||
    fail "the window can be resized: $hints"
}

case_startup() {
  start_x "${1:-96}"
  start_app
  [ "$(xdotool getwindowname "$WINDOW")" = "Quarlex by Velmor" ] ||
    fail "caption is '$(xdotool getwindowname "$WINDOW")'"
  [ "$(xdotool getwindowfocus)" = "$WINDOW" ] || fail "the window has no focus"
  expect_layout
  expect_state label1 'Enter Ragnarok Dir (C:\Program Files\Gravity\RagnarokOnline\)'
  expect_state text1 ""
  expect_state command1 "Unpack"
  expect_state command1_enabled 1
  expect_state label3 "Status"
  expect_state progress 0
  expect_state progress_min 0.000000
  expect_state progress_max 1.000000
  expect_state progress_tooltip ""
  expect_state focus Text1
  # The focus is Text1's in fact: typing without a click lands there.
  type_text 'typed@once&'
  wait_until 10 state_is text1 'typed@once&' || fail "typing did not reach Text1"
  # Closing the window ends the program.
  "$SEND_CLOSE_REQUEST" "$WINDOW"
  expect_exit 60
  expect_state shown 0
}

# Enter and Escape neither press Command1 nor close the window; Tab moves
# between Text1 and Command1 only.
case_keys() {
  start_x 96
  start_app
  local dir="$WORK/client"
  mkdir -p "$dir"
  type_text "$dir/"
  wait_until 10 state_is text1 "$dir/" || fail "typing did not reach Text1"
  # Each key's effect is seen through a later key's: X delivers them in
  # order. A key that moved the focus would send the next letter elsewhere,
  # or make the next Tab land on the other control.
  local key text="$dir/"
  for key in Return KP_Enter Escape; do
    press_keys "$key"
    type_text x
    text+=x
    wait_until 10 state_is text1 "$text" || fail "$key in Text1 moved the focus"
  done
  for key in Return KP_Enter Escape; do
    press_keys Tab
    wait_until 10 state_is focus Command1 || fail "Tab did not move to Command1"
    press_keys "$key" Tab
    wait_until 10 state_is focus Text1 || fail "$key on Command1 moved the focus"
  done
  xdotool keydown shift keydown Tab keyup Tab keyup shift
  wait_until 10 state_is focus Command1 || fail "Shift+Tab did not go to Command1"
  # Let any effect of the keys show before looking.
  sleep 1
  expect_state shown 1
  expect_state label3 "Status"
  grep -q '^command1=Unpacking' "$STATE.history" &&
    fail "a key pressed Command1"
  [ ! -e "$dir/FS.log" ] || fail "a key ran the command"
}

# Waits for the run to show its progress, clicks Command1 again (which must
# do nothing), then waits for the run's end.
click_during_run() {
  wait_until 60 state_is command1 "Unpacking..." || fail "the run did not start"
  expect_state command1_enabled 0
  wait_until 60 grep -q '^label3=data.grf : Unpacking ' "$STATE" ||
    fail "no file entry was shown"
  local seen
  seen=$(state progress_tooltip)
  click_command1
  # The click reached the window while the run went on.
  wait_until 60 bash -c "! grep -qx 'progress_tooltip=$seen' '$STATE'" ||
    fail "the run did not go on"
}

case_directory() {
  start_x 96
  local dir="$WORK/client" expected="$WORK/expected"
  "$GUI_FIXTURE" client "$dir" "$expected" "$dir/" 20000
  start_app
  type_text "$dir/"
  click_command1
  click_during_run
  expect_state running 1
  # The bar is painted in proportion to the value, from 0 to 1: caught
  # between 0.2 and 0.6, it is filled at a tenth of its width and empty near
  # its end.
  wait_until 120 awk -F= '/^progress=/ { exit !($2 >= 0.2 && $2 <= 0.6) }' "$STATE" ||
    fail "no progress between 0.2 and 0.6 was shown"
  import -window "$WINDOW" "$WORK/during.png"
  expect_bar_fill "$WORK/during.png" 0.1 1
  expect_bar_fill "$WORK/during.png" 0.97 0
  wait_until 600 state_is running 0 || fail "the run did not end"
  expect_state label3 "Decoded all Files, have fun"
  expect_state command1 "Unpack"
  expect_state command1_enabled 1
  expect_state text1 "$dir/"
  expect_state progress 0
  sleep 0.5  # the last paint
  import -window "$WINDOW" "$WORK/after.png"
  expect_bar_fill "$WORK/after.png" 0.1 0
  # The tool tip keeps the last file entry's text, "i/N-1".
  [[ "$(state progress_tooltip)" =~ ^([0-9]+)/([0-9]+)$ ]] ||
    fail "tool tip '$(state progress_tooltip)'"
  # One log block per archive: the second click ran nothing.
  expect_log "$dir" "$expected"
  expect_tree "$dir" "$expected"
  # The tool tip shows when the pointer rests on the bar.
  xdotool mousemove --window "$WINDOW" "$(( $(px 4695) / 2 ))" \
    "$(( $(px 1440) + $(px 255) / 2 ))"
  wait_until 10 state_is tooltip_shown 1 || fail "the tool tip did not show"
}

case_single_archive() {
  start_x 96
  local dir="$WORK/client" expected="$WORK/expected" name='R&D @home.grf'
  "$GUI_FIXTURE" single "$dir" "$expected" "$dir/" "$name"
  start_app
  type_text "$dir/$name"
  click_command1
  wait_until 120 state_is label3 "Decoded $name, have fun" ||
    fail "the archive was not unpacked"
  wait_until 10 state_is running 0 || fail "the command did not end"
  expect_state text1 "$dir/"
  expect_state command1 "Unpack"
  expect_state command1_enabled 1
  expect_log "$dir" "$expected"
  expect_tree "$dir" "$expected"
  # Unpack again: Text1 now names the directory, which holds no data.grf
  # nor any numbered archive, and the status line says so.
  click_command1
  wait_until 120 state_is label3 "no data.grf or numbered archives in $dir/" ||
    fail "the second click did not scan the directory"
  wait_until 10 state_is running 0 || fail "the second command did not end"
  expect_log "$dir" "$expected"
}

case_failing_archive() {
  start_x 96
  local dir="$WORK/client" expected="$WORK/expected" name=broken.grf
  "$GUI_FIXTURE" failing "$dir" "$expected" "$dir/" "$name"
  start_app
  type_text "$dir/$name"
  click_command1
  wait_until 120 state_is label3 "$name : Error, Unpacking Aborted" ||
    fail "the run did not fail as it should"
  wait_until 10 state_is running 0 || fail "the command did not end"
  expect_state text1 "$dir/"
  expect_state command1 "Unpack"
  expect_state command1_enabled 1
  expect_state progress 0
  expect_log "$dir" "$expected"
  expect_tree "$dir" "$expected"
  # The status line's tool tip gives the reason: the file that could not be
  # written, and the system's word for why.
  local tip
  tip=$(state label3_tooltip)
  [[ "$tip" == *"'$dir/"*"': No such file or directory" ]] ||
    fail "the status line's tool tip is '$tip'"
  xdotool mousemove --window "$WINDOW" "$(( $(px 4695) / 2 ))" \
    "$(( $(px 1080) + $(px 255) / 2 ))"
  wait_until 10 state_is tooltip_of Label3 || fail "the status tool tip did not show"
}

# A directory that is not there, and one without archives, end with the
# status line saying so, not with the closing text; the tool tip of an
# earlier failure goes with its status text.
case_nothing_found() {
  start_x 96
  cd "$WORK"
  mkdir empty
  start_app
  # An archive that is not there (relative to the working directory).
  type_text nothere.grf
  click_command1
  wait_until 60 state_is label3 "nothere.grf : Error, Unpacking Aborted" ||
    fail "the missing archive did not fail"
  expect_state label3_tooltip \
    "unpack 'nothere.grf': open for reading 'nothere.grf': No such file or directory"
  expect_state text1 ""
  # "~" is a name here, not a home directory: no such directory exists.
  type_text '~/client/'
  wait_until 10 state_is text1 '~/client/' || fail "typing did not reach Text1"
  click_command1
  wait_until 60 state_is label3 "directory not found: ~/client/" ||
    fail "a missing directory was not told"
  wait_until 10 state_is running 0 || fail "the command did not end"
  expect_state label3_tooltip ""
  expect_state command1 "Unpack"
  expect_state command1_enabled 1
  click_text1
  xdotool key --repeat 9 --delay 20 BackSpace
  wait_until 10 state_is text1 "" || fail "Text1 was not emptied"
  type_text empty/
  wait_until 10 state_is text1 empty/ || fail "typing did not reach Text1"
  click_command1
  wait_until 60 state_is label3 "no data.grf or numbered archives in empty/" ||
    fail "a directory without archives was not told"
  wait_until 10 state_is running 0 || fail "the command did not end"
  grep -q '^label3=Decoded all Files' "$STATE.history" &&
    fail "a command that unpacked nothing said it had"
  [ -z "$(ls -A empty)" ] || fail "something was written into empty/"
  [ ! -e '~' ] || fail "a directory ~ was made"
}

# Closed in the middle of a run: the run stops at its next entry, no file is
# left half-written, no later archive is started, and the program exits.
case_close_during_run() {
  start_x 96
  local dir="$WORK/client" expected="$WORK/expected"
  "$GUI_FIXTURE" client "$dir" "$expected" "$dir/" 20000
  cp -a "$dir" "$dir.before"
  start_app
  type_text "$dir/"
  click_command1
  wait_until 60 grep -q '^label3=data.grf : Unpacking ' "$STATE" ||
    fail "no file entry was shown"
  "$SEND_CLOSE_REQUEST" "$WINDOW"
  expect_exit 60
  expect_state shown 0
  expect_state label3 "data.grf : Error, Unpacking Aborted"
  expect_state command1 "Unpack"
  # data.grf's log block alone: edata000.grf was never opened.
  head -c "$(stat -c %s "$dir/FS.log")" "$expected/FS.log" | cmp - "$dir/FS.log" >&2 ||
    fail "FS.log is not data.grf's block"
  [ "$(grep -c $'^\r$' "$dir/FS.log")" = 1 ] || fail "FS.log holds more than one block"
  # Every file on disk is whole and expected; some were never written.
  local written=0 total=0 f
  while IFS= read -r -d '' f; do
    written=$((written + 1))
    [ -f "$expected/tree/$f" ] || fail "unexpected file $f"
    cmp -s "$expected/tree/$f" "$dir/$f" || fail "$f is not whole"
  done < <(cd "$dir" && find . -type f ! -name '*.grf' ! -name FS.log -print0)
  total=$(wc -l <"$expected/files-of-data.grf.txt")
  [ "$written" -gt 0 ] && [ "$written" -lt "$total" ] ||
    fail "$written of data.grf's $total files written: not stopped midway"
  # What one thread leaves, though the window unpacks on threads: the files
  # of the table's first entries, up to where the run stopped, and none of
  # those the workers had made ahead.
  awk -v n="$written" '!seen[$0]++ && ++count <= n' "$expected/files-of-data.grf.txt" |
    sort >"$WORK/first-files.txt"
  (cd "$dir" && find . -type f ! -name '*.grf' ! -name FS.log | sed 's|^\./||' | sort) \
    >"$WORK/files-on-disk.txt"
  cmp -s "$WORK/first-files.txt" "$WORK/files-on-disk.txt" ||
    fail "the files on disk are not the table's first $written"
  ! find "$dir" -name '.quarlex-*' | grep -q . || fail "a temporary file is left"
  # And exactly what one thread leaves when the window closes at that event
  # point, FS.log, status line and its tool tip included.
  local at status tip
  at=$(event_point_before shown 1 0) || fail "no state of the run showed the window closing"
  IFS=$'\t' read -r status tip _ <<<"$at"
  expect_one_thread_outcome "$dir/" "$dir" close "$status" "$tip"
}

# The status text and the bar's tool tip of the event point at which the
# window last showed a state with KEY=VALUE, before the first state with
# KEY=OTHER (after the click: the state is reported each time the event loop
# runs, before it handles the input waiting, so the last report with VALUE
# is that of the event point that handled the input which changed it).
# Prints "STATUS<TAB>TIP<TAB>RUNNING", RUNNING from the first state with
# OTHER: 1 when the run still went on then.
event_point_before() {
  local key=$1 value=$2 other=$3
  awk -v key="$key" -v value="$value" -v other="$other" '
    function flush() {
      if (rec[key] == other && seen) {
        print status "\t" tip "\t" rec["running"]; found = 1; exit
      }
      if (rec["running"] == 1 && rec[key] == value) {
        status = rec["label3"]; tip = rec["progress_tooltip"]; seen = 1
      }
      delete rec
    }
    /^--$/ { flush(); next }
    { i = index($0, "="); rec[substr($0, 1, i - 1)] = substr($0, i + 1) }
    END { if (!found) exit 1 }' "$STATE.history"
}

# Sets DIRS (each holding what it held before the run, saved as DIR.before)
# aside as DIR.window, puts back what they held before and runs the same
# command on one thread, acting at the same event point (one_thread_run's
# ACT...); then every file, FS.log and what the window shows at the end
# must be as one thread leaves them, and every status text the window
# showed must be one that one thread set, in the same order.
expect_one_thread_outcome() {
  local text1=$1 dirs=$2 d key
  shift 2
  for d in $dirs; do
    mv "$d" "$d.window"
    cp -a "$d.before" "$d"
  done
  STATUS_TEXTS="$WORK/one-thread-statuses.txt" "$ONE_THREAD_RUN" "$text1" "$@" \
    >"$WORK/one-thread.txt" || fail "one_thread_run failed"
  grep -qx acted=1 "$WORK/one-thread.txt" ||
    fail "one thread never reached the event point: $(cat "$WORK/one-thread.txt")"
  for d in $dirs; do
    diff -r "$d.window" "$d" >&2 ||
      fail "$d: the window on threads left otherwise than one thread"
  done
  for key in label3 label3_tooltip progress_tooltip text1 command1; do
    expect_state "$key" "$(sed -n "s/^$key=//p" "$WORK/one-thread.txt")"
  done
  awk 'NR == FNR { set[++n] = $0; next }
       /^running=1$/ { on = 1 }
       /^label3=/ { shown = substr($0, 8) }
       /^--$/ && on && shown != last {
         last = shown
         while (at < n && set[++at] != shown) {}
         if (set[at] != shown) { print shown; exit 1 }
       }' "$WORK/one-thread-statuses.txt" "$STATE.history" >"$WORK/unmatched.txt" ||
    fail "the window showed '$(cat "$WORK/unmatched.txt")', not among one thread's status texts in that order"
}

# Text1 edited by a person in the middle of a run on threads: every path
# built after that event point follows the new text, exactly as on one
# thread; what the workers had made ahead for the old one goes.
case_edit_during_run() {
  start_x 96
  local a="$WORK/client" b="$WORK/client2" expected="$WORK/expected"
  "$GUI_FIXTURE" client "$a" "$expected" "$a/" 40000
  # The other directory has the tree's directories and the archives: the
  # run goes on there and unpacks the later archives there.
  mkdir "$b"
  (cd "$expected/tree" && find . -mindepth 1 -type d -print0) | (cd "$b" && xargs -0 mkdir -p)
  cp "$a"/*.grf "$b"/
  cp -a "$a" "$a.before"
  cp -a "$b" "$b.before"
  start_app
  type_text "$a/"
  click_command1
  wait_until 60 grep -q '^label3=data.grf : Unpacking ' "$STATE" ||
    fail "no file entry was shown"
  # A click past the end of Text1's text puts the cursor there, Left before
  # the final "/", and the one key typed there is the one edit: the text
  # goes from "$a/" to "$b/" at one event point.
  xdotool mousemove --window "$WINDOW" "$(( $(px 4695) - 4 ))" \
    "$(( $(px 240) + $(px 285) / 2 ))" click 1 key Left key 2
  wait_until 600 state_is running 0 || fail "the run did not end"
  expect_state text1 "$b/"
  local at status tip running
  at=$(event_point_before text1 "$a/" "$b/") ||
    fail "no state of the run showed Text1 changing from '$a/' to '$b/'"
  IFS=$'\t' read -r status tip running <<<"$at"
  [ "$running" = 1 ] && [[ "$status" == *" : Unpacking "* ]] ||
    fail "the edit landed at '$status' (running $running), not inside a file pass: the fixture is too small here"
  echo "Text1 edited at the event point of '$status' ($tip)"
  # Both directories hold files of the run: the edit came in its middle.
  [ -n "$(find "$a" -type f ! -name '*.grf' ! -name FS.log | head -1)" ] &&
    [ -n "$(find "$b" -type f ! -name '*.grf' ! -name FS.log | head -1)" ] ||
    fail "the edit at '$status' ($tip) did not split the run between the directories"
  expect_one_thread_outcome "$a/" "$a $b" edit "$status" "$tip" "$b/"
}

case "${1:-}" in
  startup) case_startup 96 ;;
  startup_192dpi) case_startup 192 ;;
  keys) case_keys ;;
  directory) case_directory ;;
  single_archive) case_single_archive ;;
  failing_archive) case_failing_archive ;;
  nothing_found) case_nothing_found ;;
  close_during_run) case_close_during_run ;;
  edit_during_run) case_edit_during_run ;;
  *) echo "usage: $0 CASE" >&2; exit 2 ;;
esac
echo "PASS: $1"
