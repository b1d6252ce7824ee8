#!/usr/bin/env bash
# Checks a built .deb without touching the system: apt resolves its
# dependencies (simulated install), its files unpack into a scratch root,
# the manual pages, bash completion, copyright, changelog, README and the
# documents it links are in it, and
# the packaged window, started there under a private X server, unpacks
# a generated client when Unpack is clicked, and exits when closed.
#
#   packaging/check_deb.sh DEB SAMPLE_CLIENT_DIR SEND_CLOSE_REQUEST
#
# SAMPLE_CLIENT_DIR: e.g. build/release/sample-client (make_sample_client);
# SEND_CLOSE_REQUEST: the tests' helper, e.g.
# build/release/tests/gui/send_close_request.
set -euo pipefail
deb=$(realpath "$1")
sample=$(realpath "$2")
send_close=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/quarlex-deb.XXXXXX")
xvfb=
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 ||
  fail "apt cannot install it: $(cat "$work/apt.log")"
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/quarlex usr/bin/quarlex-cli usr/share/applications/quarlex.desktop \
         usr/share/icons/hicolor/scalable/apps/quarlex.svg \
         usr/share/man/man1/quarlex-cli.1.gz usr/share/man/man1/quarlex.1.gz \
         usr/share/bash-completion/completions/quarlex-cli \
         usr/share/doc/quarlex/copyright usr/share/doc/quarlex/README.md.gz \
         usr/share/doc/quarlex/changelog.gz usr/share/doc/quarlex/docs/architecture.md \
         usr/share/doc/quarlex/docs/security.md \
         usr/share/doc/quarlex/docs/performance.md usr/share/doc/quarlex/docs/screenshot.png; do
  [ -e "$work/root/$f" ] || fail "$f is not in the package"
done
zcat "$work/root/usr/share/man/man1/quarlex-cli.1.gz" | grep -q '^\.SS "pack' ||
  fail "the manual page does not describe pack"
zcat "$work/root/usr/share/doc/quarlex/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the changelog's latest entry is not the package's version"
head -n1 "$work/root/usr/share/doc/quarlex/copyright" | grep -q '^Format: ' ||
  fail "the copyright file is not in Debian's machine-readable format"
grep -q '^Exec=quarlex$' "$work/root/usr/share/applications/quarlex.desktop" ||
  fail "the desktop entry does not start quarlex"
! strings "$work/root/usr/bin/quarlex" | grep -q QUARLEX_TEST_STATE_FILE ||
  fail "the packaged window carries the tests' state report"
"$work/root/usr/bin/quarlex-cli" --version

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp \
  3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 30 number <"$work/displayfd" || fail "Xvfb did not start"
export DISPLAY=":$number"

client="$work/client"
cp -r "$sample" "$client"
"$work/root/usr/bin/quarlex" >"$work/app.log" 2>&1 &
app=$!
window=$(timeout 60 xdotool search --sync --name '^Quarlex by Velmor$' | head -n1) ||
  fail "no window: $(cat "$work/app.log")"
xdotool windowfocus --sync "$window"
xdotool type --delay 10 -- "$client/"
xdotool mousemove --window "$window" 156 52 click 1
# One log block per archive of the sample client, each ending in an empty line.
archives=$(ls "$client"/*.grf | wc -l)
deadline=$((SECONDS + 300))
until [ -f "$client/FS.log" ] && [ "$(grep -c $'^\r$' "$client/FS.log")" = "$archives" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the window did not unpack the client"
  sleep 0.2
done
[ -d "$client/data" ] || fail "nothing was unpacked"
"$send_close" "$window"
timeout 60 tail --pid="$app" -f /dev/null || fail "the window did not exit"
wait "$app" || fail "the window exited with $?"
app=
echo "PASS: $(basename "$deb") installs, and its window unpacks and closes"
