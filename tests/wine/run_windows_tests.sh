#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: prepares the Wine prefix of the
# mingw build (creating a prefix takes about ten seconds, more than a test's
# discovery should wait), keeps one Wine server up for all of them, runs
# ctest with the mingw test preset and stops the server again.
#
# Wine takes the ANSI code page from the locale: every test runs with
# C.UTF-8 (code page 1252, and file names in UTF-8 on the Linux side), then
# the tests of names and code pages again with Korean (949) and Japanese
# (932) locales, compiled into the build directory.
#
#   run_windows_tests.sh [ctest arguments...]      (from the source directory)
set -euo pipefail
cd "$(dirname "$0")/../.."

export WINEPREFIX="$PWD/build/mingw/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs need no display; the window test starts its own.
unset DISPLAY
unset LC_ALL LC_CTYPE LANGUAGE
export LANG=C.UTF-8

locales="$PWD/build/mingw/locale"
for locale in ko_KR ja_JP; do
  if [ ! -d "$locales/$locale.UTF-8" ]; then
    mkdir -p "$locales"
    localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8"
  fi
done

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo "Creating the Wine prefix $WINEPREFIX"
  wineboot -i 2>/dev/null
fi
# Refused (status 2) when this prefix's server is already up: use that one.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
# Start Wine's own services now, detached from any output: started by the
# first test instead, they would inherit its output pipe and keep ctest
# waiting for them.
wineboot </dev/null >/dev/null 2>&1

# Tests written for POSIX file systems only, with the reason for each, are
# listed in posix_only_tests.txt; they are not run here.
exclude=$(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' tests/wine/posix_only_tests.txt |
          paste -sd '|')
# A Wine process now and then dies at start-up before running any code (a
# test "fails" in a few milliseconds without output); such a test gets one
# more run. A test that fails on its own fails both times.
ctest --preset mingw --repeat until-pass:2 ${exclude:+-E "$exclude"} "$@"

# Names, paths and code pages under the other ANSI code pages.
names='^WineCliTest\.|^Win32NameConverterTest\.|^(Services/)?Win32FileServicesTest\.|^Names/CheckEntryNameTest\.'
for locale in ko_KR.UTF-8 ja_JP.UTF-8; do
  echo "Tests of names with LANG=$locale"
  LOCPATH="$locales" LANG=$locale \
    ctest --preset mingw --repeat until-pass:2 -R "$names" "$@"
done
