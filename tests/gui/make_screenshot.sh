#!/usr/bin/env bash
# Makes docs/screenshot.png: the window after unpacking a generated client,
# under the same private X server and real input as the window tests.
#
#   tests/gui/make_screenshot.sh [BUILD_DIR] [OUTPUT]
#
# BUILD_DIR is a build with the tests (default build/release); OUTPUT
# defaults to docs/screenshot.png. Needs xvfb, xdotool and imagemagick.
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
output=${2:-$root/docs/screenshot.png}
export QUARLEX="$build/quarlex" \
  GUI_FIXTURE="$build/tests/gui/gui_fixture" \
  SEND_CLOSE_REQUEST="$build/tests/gui/send_close_request" \
  LSAN_SUPPRESSIONS="$root/tests/gui/lsan.supp"
source "$root/tests/gui/gui_test_lib.sh"

dir="$WORK/RagnarokOnline"
"$GUI_FIXTURE" client "$dir" "$WORK/expected" "$dir/" 300
start_x 96
start_app
type_text "$dir/"
click_command1
wait_until 300 state_is label3 "Decoded all Files, have fun" ||
  fail "the run did not end"
wait_until 10 state_is running 0 || fail "the command did not end"
# Pointer off the window; a moment for the last paint.
xdotool mousemove 0 0
sleep 0.5
import -window "$WINDOW" "$output"
echo "wrote $output"
