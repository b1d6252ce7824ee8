#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping those
# already installed. Runs apt-get as root, or through sudo. Recommended
# packages come along (fonts for the X server, Wine's own pieces), so that a
# new machine gets the same set the tests were run with.
#
#   install-deps.sh [build] [package...]
#
# "build" installs only what building the release preset and running the
# programs need (make demo, make install); without it, everything the tests,
# the Windows build, the fuzzers and the benchmarks need as well. Further
# arguments are installed too.
set -euo pipefail

# Building and running. README.md's "Requires" list names exactly these
# (scripts/check_requires.sh).
build=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev liblz4-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev
  libfltk1.3-dev libx11-dev
)
# The tests (the window under Xvfb, the packages' checks, exFAT mounts, the
# format check), the fuzz preset, the Windows build under Wine and the
# benchmarks.
tests=(
  xvfb xdotool xclip x11-utils imagemagick
  dpkg-dev file man-db groff-base bsdextrautils bash-completion
  libarchive-tools zip time bc
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix googletest wine wine64 locales
  exfatprogs exfat-fuse
)

packages=("${build[@]}")
if [ "${1:-}" = build ]; then
  shift
else
  packages+=("${tests[@]}")
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
