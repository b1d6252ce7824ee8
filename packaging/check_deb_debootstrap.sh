#!/usr/bin/env bash
# Installs a built .deb on a fresh minimal Debian root and checks it there:
# debootstrap makes the root (the minbase variant, plus man-db to read
# manual pages), dpkg installs the package inside it (apt fetches the
# libraries it depends on), and then, inside the root, quarlex-cli runs,
# packs and lists a small tree, man finds and renders its page, the bash
# completion completes its commands, the copyright file and the README are
# in place, and purging the package removes its files.
#
#   sudo packaging/check_deb_debootstrap.sh DEB
#
# Run by hand: it needs root and the debootstrap package, and downloads a
# base system. The Debian mirror is the first one in this machine's apt
# sources (MIRROR=... overrides it), the release this machine's own
# (SUITE=... overrides it). DEBOOTSTRAP_CACHE=DIR keeps the downloaded
# packages in DIR for the next run.
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 2; }
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "run as root: debootstrap and chroot need it" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "install debootstrap first" >&2; exit 2; }

suite=${SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
if [ -z "${MIRROR:-}" ]; then
  MIRROR=$(
    {
      # deb822 sources: the URIs of a paragraph whose Suites include ours.
      cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk -v suite="$suite" '
          /^$/ { if (uri != "" && has_suite) { print uri; exit } uri = ""; has_suite = 0 }
          /^URIs:/ { uri = $2 }
          /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1 }
          END { if (uri != "" && has_suite) print uri }'
      # One-line sources.
      awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }' \
        /etc/apt/sources.list 2>/dev/null || true
    } | head -n1)
fi
[ -n "$MIRROR" ] || { echo "no Debian mirror in the apt sources; set MIRROR" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/quarlex-debroot.XXXXXX")
# It becomes '/', which every user (man, _apt) must be able to enter.
chmod 755 "$root"
cleanup() {
  for m in dev/pts proc; do
    if mountpoint -q "$root/$m"; then umount "$root/$m"; fi
  done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
step() { echo; echo "+ $*"; }

step debootstrap --variant=minbase --include=man-db "$suite" "$root"
debootstrap --variant=minbase --include=man-db \
  ${DEBOOTSTRAP_CACHE:+--cache-dir="$(realpath "$DEBOOTSTRAP_CACHE")"} \
  "$suite" "$root" "$MIRROR" >"$root.debootstrap.log" 2>&1 ||
  fail "debootstrap failed: $(tail -n 20 "$root.debootstrap.log")"
tail -n 1 "$root.debootstrap.log"
rm -f "$root.debootstrap.log"
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

step dpkg -i "$name"
if ! in_root dpkg -i "/tmp/$name"; then
  # A minimal root lacks the libraries the package depends on.
  step "apt-get update && apt-get install -f   # the libraries it depends on"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -f >/dev/null
fi
in_root dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' quarlex
[ "$(in_root dpkg-query -W -f='${db:Status-Status}' quarlex)" = installed ] ||
  fail "the package is not installed"

step quarlex-cli --version
in_root quarlex-cli --version

step "quarlex-cli pack and list a small tree"
in_root sh -c 'mkdir -p /tmp/tree/sub && echo hello >/tmp/tree/sub/a.txt &&
               quarlex-cli pack /tmp/tree /tmp/tree.grf && quarlex-cli list /tmp/tree.grf' ||
  fail "quarlex-cli cannot pack and list"

step man -w quarlex-cli
page=$(in_root man -w quarlex-cli) || fail "man does not find the page"
echo "$page"
[ "$page" = /usr/share/man/man1/quarlex-cli.1.gz ] || fail "the page is at $page"
step "man quarlex-cli | head"
rendered=$(in_root env MANWIDTH=80 man -P cat quarlex-cli 2>&1) || fail "man cannot render the page"
head -n 12 <<<"$rendered"
grep -q '^COMMANDS' <<<"$rendered" || fail "the rendered page has no COMMANDS section"

step "bash completion of 'quarlex-cli p'"
completion=/usr/share/bash-completion/completions/quarlex-cli
[ -f "$root$completion" ] || fail "$completion is missing"
offered=$(in_root bash -c "source $completion; COMP_WORDS=(quarlex-cli p); COMP_CWORD=1;
                           _quarlex_cli; echo \${COMPREPLY[*]}")
echo "$offered"
[ "$offered" = pack ] || fail "'quarlex-cli p' completes to '$offered'"

step ls -l /usr/share/doc/quarlex
in_root ls -l /usr/share/doc/quarlex
in_root head -n 1 /usr/share/doc/quarlex/copyright | grep -q '^Format: ' ||
  fail "the copyright file is not in Debian's machine-readable format"
in_root grep -q 'Permission is hereby granted' /usr/share/doc/quarlex/copyright ||
  fail "the copyright file lacks the licence"
in_root sh -c 'zcat /usr/share/doc/quarlex/README.md.gz | head -n 1' | grep -q '^# Quarlex' ||
  fail "the README is missing"

step dpkg --purge quarlex
in_root dpkg --purge quarlex >/dev/null
for f in /usr/bin/quarlex-cli "$page" "$completion" /usr/share/doc/quarlex/copyright; do
  [ ! -e "$root$f" ] || fail "$f is still there after purging"
done
echo "gone"

echo
echo "PASS: $name installs on a fresh $suite root, runs, has its manual page, completion, copyright and README, and purges cleanly"
