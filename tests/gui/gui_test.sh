#!/usr/bin/env bash
# The window under a private X server, driven as a person drives it: keys
# typed and buttons clicked through XTest, the window closed through the
# window manager's close request. What the window shows is read from its
# state report; files and FS.log from the disk.
#
#   gui_test.sh CASE     CASE: startup, startup_192dpi, keys, directory,
#                              single_archive, failing_archive,
#                              nothing_found, close_during_run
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
  *) echo "usage: $0 CASE" >&2; exit 2 ;;
esac
echo "PASS: $1"
