#!/usr/bin/env bash
# Builds the Debian package from a clean optimised build without the tests
# (so without the window's test state report), into build/deb/.
#
#   packaging/build_deb.sh            -> build/deb/quarlex_<version>_<arch>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/deb"
# The install preset: what make install builds.
(cd "$root" && cmake --preset install -B "$build")
cmake --build "$build"
(cd "$build" && cpack -G DEB)
ls "$build"/*.deb
