#!/usr/bin/env bash
# One file changed in a large archive: `quarlex-cli add` against rebuilding
# the archive with `quarlex-cli pack`, and against `zip -u` and `7z u` on
# the same tree.
#
#   bench/update_vs_rebuild.sh [BUILD_DIR]
#
# Environment (defaults in brackets):
#   PARTS [4]      generated clients unpacked side by side into one tree
#   FILES [6000]   files in each part
#   MB [1200]      megabytes of file data in each part (the archive of all
#                  of them is about 1.9 GB)
#   RUNS [3]       timed rounds; the table shows medians
#   WORK [BUILD_DIR/bench-update]  where the tree and the archives go: all
#                  on one file system
#
# Made once and kept: the tree (bench/make_bench_client, unpacked), its
# archive (`quarlex-cli pack`), a zip of it (`zip -r -q`, deflate level 6) and
# a 7z of it (`7z a -mx=1`, its fastest level, so that making it takes
# minutes rather than an hour). Each round then changes one file of the tree
# (a file of about 200 kB, its content turned over) and runs, in turn:
#   add      quarlex-cli add ARCHIVE -C TREE FILE   (writes, syncs, renames)
#   pack     quarlex-cli pack TREE NEW-ARCHIVE      (the rebuild)
#   zip -u   zip -u ZIP FILE, from TREE
#   7z u     7z u 7Z FILE, from TREE
#   cp       cp ARCHIVE COPY: one read and one write of the archive, the
#            floor an update that copies every other entry stands on
# Each is timed twice over: until the process exits, and until a `sync`
# after it has returned (add syncs its archive itself; zip and 7z do not, so
# the second figure is the one that compares like with like). Every run
# starts after a `sync`, with the inputs in the page cache.
set -euo pipefail

build=$(realpath "${1:-build/release}")
parts=${PARTS:-4}
files=${FILES:-6000}
mb=${MB:-1200}
runs=${RUNS:-3}
work=$(realpath -m "${WORK:-$build/bench-update}")
cli=$build/quarlex-cli
maker=$build/bench/make_bench_client

for tool in "$cli" "$maker" zip 7z; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
mkdir -p "$work"
tree=$work/tree
archive=$work/tree.grf

if [ ! -f "$tree/.complete" ]; then
  echo "Generating $parts parts of $files files, $mb MB each, in $tree"
  rm -rf "$tree" && mkdir -p "$tree"
  for part in $(seq 1 "$parts"); do
    "$maker" "$work/client" "$files" "$mb" 3 "$((2026 + part))" >/dev/null
    mkdir -p "$tree/part$part"
    "$cli" unpack -q "$work/client/" -C "$tree/part$part"
    rm -rf "$work/client" "$tree/part$part/FS.log"
  done
  touch "$tree/.complete"
fi
# The file that changes: the first of about 200 kB.
file=$(cd "$tree" && find . -type f -size +150k -size -250k | sort | head -1)
file=${file#./}
[ -n "$file" ] || { echo "no file of about 200 kB in the tree" >&2; exit 1; }

if [ ! -f "$archive" ]; then
  echo "Packing $tree"
  "$cli" pack -q --exclude /.complete "$tree" "$archive"
fi
if [ ! -f "$work/tree.zip" ]; then
  echo "Zipping $tree"
  (cd "$tree" && zip -q -r "$work/tree.zip.part" . -x .complete) &&
    mv "$work/tree.zip.part" "$work/tree.zip"
fi
if [ ! -f "$work/tree.7z" ]; then
  echo "Making the 7z of $tree"
  (cd "$tree" && 7z a -bd -mx=1 "$work/tree.7z.part" . -x'!.complete' >/dev/null) &&
    mv "$work/tree.7z.part" "$work/tree.7z"
fi

# Warm the cache with everything the runs read.
cat "$archive" "$work/tree.zip" "$work/tree.7z" >/dev/null
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

declare -A exit_times sync_times
# Runs "$@" once after a sync; records the wall time to exit and to the end
# of a sync after it.
timed() {
  local name=$1
  shift
  sync
  local start end synced
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  sync
  synced=$(date +%s.%N)
  exit_times[$name]+="$(echo "$end - $start" | bc) "
  sync_times[$name]+="$(echo "$synced - $start" | bc) "
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for round in $(seq 1 "$runs"); do
  # The file's content turned over (every byte changed, same size), and its
  # time moved on, so that zip -u and 7z u take it as changed.
  python3 - "$tree/$file" <<'EOF'
import sys
p = sys.argv[1]
data = open(p, 'rb').read()
open(p, 'wb').write(bytes(b ^ 0x5A for b in data))
EOF
  touch "$tree/$file"
  timed add "$cli" add -q "$archive" -C "$tree" "$file"
  timed pack "$cli" pack -q --exclude /.complete "$tree" "$work/rebuilt.grf"
  rm -f "$work/rebuilt.grf"
  timed "zip -u" bash -c "cd '$tree' && zip -q -u '$work/tree.zip' '$file'"
  timed "7z u" bash -c "cd '$tree' && 7z u -bd '$work/tree.7z' '$file'"
  timed cp cp "$archive" "$work/copy.grf"
  rm -f "$work/copy.grf"
  echo "round $round done" >&2
done

echo "archive: $(stat -c %s "$archive") bytes, $(find "$tree" -type f | wc -l) files," \
  "$(du -sb "$tree" | cut -f1) bytes of files; changed file: $file" \
  "($(stat -c %s "$tree/$file") bytes)"
echo "zip: $(stat -c %s "$work/tree.zip") bytes; 7z: $(stat -c %s "$work/tree.7z") bytes"
echo "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD), $(nproc) cores, $(uptime)"
printf '| %-8s | %14s | %16s |\n' command "to exit (s)" "to synced (s)"
printf '|---|---:|---:|\n'
for name in add pack "zip -u" "7z u" cp; do
  printf '| %-8s | %14s | %16s |\n' "$name" \
    "$(echo "${exit_times[$name]}" | median)" "$(echo "${sync_times[$name]}" | median)"
done
