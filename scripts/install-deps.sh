#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping those
# already installed. Runs apt-get as root, or through sudo. Recommended
# packages come along (fonts for the X server, Wine's own pieces), so that a
# new machine gets the same set the tests were run with.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev
  libfltk1.3-dev xvfb xdotool x11-utils imagemagick
  dpkg-dev file
  liblz4-dev libarchive-tools zip time bc
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix googletest wine wine64
  time
  exfatprogs exfat-fuse
)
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
