#!/usr/bin/env bash
# Checks that README.md's "Requires" list, the build list of
# scripts/install-deps.sh and the packages the CMake files look for agree.
#   scripts/check_requires.sh [SOURCE_DIR]
# Fails naming each package listed in one place and not the other, and each
# find_package() or pkg_check_modules() whose Debian package is not in the
# build list (or not known to the table below).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# What each CMake lookup needs from Debian ("-" for nothing to install).
declare -A package_of=(
  [CLI11]=libcli11-dev [FLTK]=libfltk1.3-dev [GTest]=libgtest-dev
  [PkgConfig]=pkg-config [Threads]=- [X11]=libx11-dev
  [benchmark]=libbenchmark-dev [fmt]=libfmt-dev
  [nlohmann_json]=nlohmann-json3-dev [liblz4]=liblz4-dev
)

build=$(awk '/^build=\(/ { on = 1; next } on && /^\)/ { exit }
             on { for (i = 1; i <= NF; i++) print $i }' scripts/install-deps.sh | sort -u)
# The packages are the quoted names before the colon of each "- `...`" item.
readme=$(awk '/^## / { on = ($0 == "## Building by hand") }
              on && /^- `/ { sub(/:.*/, ""); n = split($0, f, "`")
                             for (i = 2; i <= n; i += 2) print f[i] }' README.md | sort -u)
[ -n "$build" ] || { echo "no build=( ... ) list in scripts/install-deps.sh" >&2; exit 1; }
[ -n "$readme" ] || { echo "no \"- \`package\`\" list under README.md's \"## Building by hand\"" >&2; exit 1; }

status=0
while read -r p; do
  echo "README.md lists $p, which scripts/install-deps.sh build does not install" >&2
  status=1
done < <(comm -23 <(echo "$readme") <(echo "$build") | sed '/^$/d')
while read -r p; do
  echo "scripts/install-deps.sh build installs $p, which README.md does not list" >&2
  status=1
done < <(comm -13 <(echo "$readme") <(echo "$build") | sed '/^$/d')

lookups=$(find . -path ./build -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print |
  xargs grep -hoE '(find_package\([A-Za-z0-9_]+|pkg_check_modules\([A-Za-z0-9_]+( +[A-Z_]+)* +[a-z0-9_.+-]+\))' |
  sed -E 's/^find_package\(//; s/^pkg_check_modules\(.* ([a-z0-9_.+-]+)\)$/\1/' | sort -u)
for name in $lookups; do
  package=${package_of[$name]:-}
  if [ -z "$package" ]; then
    echo "the CMake files look for $name: add its Debian package to the table in $0" >&2
    status=1
  elif [ "$package" != - ] && ! grep -qx -- "$package" <<<"$build"; then
    echo "the CMake files look for $name, whose package $package is not in scripts/install-deps.sh's build list" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "README.md, scripts/install-deps.sh build and the CMake lookups agree: $(echo $build)"
exit $status
