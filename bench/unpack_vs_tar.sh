#!/usr/bin/env bash
# Whole unpack of a generated client beside tar and bsdtar on the same tree.
#
#   bench/unpack_vs_tar.sh [BUILD_DIR]
#
# Environment (defaults in brackets):
#   FILES [100000]   file entries in the client
#   MB [1100]        megabytes of file data
#   RUNS [5]         timed runs of each command; the table shows medians
#   JOBS [cores, at most 16]  threads for the parallel unpack
#   WORK [BUILD_DIR/bench-work]  where the client, the tar, the zip and the
#                    output directories go: all on one file system
#   REPLACING        also time unpacking over a complete earlier unpack
#                    without --skip-identical (every file replaced)
#
# Each round runs every command once, in turn, each into a fresh, empty
# directory, after `sync`, with the inputs already in the page cache (warm
# cache); the output is deleted after each run, outside the timing. Time is
# wall-clock until the process exits (no fsync: tar does not either); peak
# memory is the maximum resident set size from /usr/bin/time.
set -euo pipefail

build=$(realpath "${1:-build/release}")
files=${FILES:-100000}
mb=${MB:-1100}
runs=${RUNS:-5}
cores=$(nproc)
jobs=${JOBS:-$((cores < 16 ? cores : 16))}
work=$(realpath -m "${WORK:-$build/bench-work}")
cli=$build/quarlex-cli
maker=$build/bench/make_bench_client

for tool in "$cli" "$maker" /usr/bin/time tar bsdtar zip; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

client=$work/client-$files-$mb
mkdir -p "$work"
if [ ! -f "$client/.complete" ]; then
  echo "Generating a client of $files files, $mb MB in $client"
  rm -rf "$client" "$work/tree-$files-$mb" "$work/tree-$files-$mb".{tar,zip}
  "$maker" "$client" "$files" "$mb"
  touch "$client/.complete"
fi

# The tree that tar and bsdtar unpack is the one quarlex-cli writes (without
# its FS.log), so that all three create the same files.
tree=$work/tree-$files-$mb
if [ ! -f "$tree.zip" ]; then
  rm -rf "$tree" && mkdir -p "$tree"
  "$cli" unpack -q "$client/" -C "$tree"
  rm "$tree/FS.log"
  tar -cf "$tree.tar" -C "$tree" .
  (cd "$tree" && zip -q -r "$tree.zip.part" .) && mv "$tree.zip.part" "$tree.zip"
  rm -rf "$tree"
fi

# (grep reads all of the help: with -q it could end the pipe early.)
has_option() { "$cli" unpack --help | grep -- "$1" >/dev/null; }

# name|command (OUT is replaced by the output directory)|prepare
commands=(
  "quarlex-cli, 1 thread|$cli unpack -q $(has_option --jobs && echo --jobs 1 || true) $client/ -C OUT|"
)
if has_option --jobs; then
  commands+=("quarlex-cli --jobs $jobs|$cli unpack -q --jobs $jobs $client/ -C OUT|")
fi
commands+=(
  "tar -xf (uncompressed tar)|tar -xf $tree.tar -C OUT|"
  "bsdtar -xf (zip)|bsdtar -xf $tree.zip -C OUT|"
)
if has_option --skip-identical; then
  commands+=("quarlex-cli --skip-identical, again|$cli unpack -q --skip-identical $client/ -C OUT|$cli unpack -q $client/ -C OUT")
  if [ -n "${REPLACING:-}" ]; then
    commands+=("quarlex-cli, again (replacing)|$cli unpack -q $client/ -C OUT|$cli unpack -q $client/ -C OUT")
  fi
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm the cache.
cat "$client"/*.grf "$tree.tar" "$tree.zip" >/dev/null

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= runs; ++round)); do
  for i in "${!commands[@]}"; do
    IFS='|' read -r name command prepare <<<"${commands[$i]}"
    out=$work/out
    rm -rf "$out" && mkdir -p "$out"
    [ -n "$prepare" ] && ${prepare//OUT/$out} >/dev/null
    sync
    /usr/bin/time -f "%e %M" -o "$work/time" ${command//OUT/$out} >/dev/null
    read -r seconds kilobytes <"$work/time"
    echo "$i $seconds $kilobytes" >>"$results"
    rm -rf "$out"
  done
  echo "round $round of $runs done" >&2
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One JSON object per entry, with its decoded "size" (list --json).
"$cli" list --json "$client"/*.grf >"$work/table.json"
entries=$(grep -c '"name":' "$work/table.json")
bytes=$(du -sb --apparent-size "$client" | cut -f1)
largest=$(grep -oE '"size": ?[0-9]+' "$work/table.json" | grep -oE '[0-9]+$' | sort -n | tail -n1)
tar_index=$(for i in "${!commands[@]}"; do [[ ${commands[$i]} == tar* ]] && echo "$i"; done || true)
tar_median=$(awk -v i="$tar_index" '$1 == i {print $2}' "$results" | median)

echo
echo "Client: $files files, $mb MB of file data in $(ls "$client"/*.grf | wc -l) archives ($((bytes >> 20)) MiB), $entries entries in all; largest entry $((largest >> 10)) KiB"
echo "Machine: $(nproc) cores, $(uname -sr), $(df -PT "$work" | awk 'NR == 2 {print $2}') at $work; load average before: $load_before"
echo "Medians of $runs alternating runs:"
printf '%-38s %9s %10s %9s %11s %9s\n' command seconds files/s MB/s "peak MiB" "vs tar"
for i in "${!commands[@]}"; do
  IFS='|' read -r name command prepare <<<"${commands[$i]}"
  seconds=$(awk -v i="$i" '$1 == i {print $2}' "$results" | median)
  kilobytes=$(awk -v i="$i" '$1 == i {print $3}' "$results" | median)
  awk -v n="$name" -v s="$seconds" -v k="$kilobytes" -v f="$files" -v m="$mb" -v t="$tar_median" \
    'BEGIN {printf "%-38s %9.2f %10.0f %9.0f %11.1f %8.2fx\n", n, s, f / s, m * 1.048576 / s, k / 1024, s / t}'
done
