#!/usr/bin/env bash
# Runs every benchmark on a release build: `make bench`, or
#   bench/run.sh [BUILD_DIR]
# What each one measures and how to read it: bench/README.md.
set -euo pipefail
build=${1:-build/release}
here=$(dirname "$0")

echo "== 1. Entry decoder: MB/s of output, beside the byte loop, memcpy and LZ4"
"$build/bench/decompress_bench" --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_filter='(DecompressEntry|DecompressEntryReference|Memcpy|Lz4Decompress)/0'

echo
echo "== 2. Whole unpack beside tar -xf and bsdtar -xf"
bash "$here/unpack_vs_tar.sh" "$build"

echo
echo "== 3. The file pass beside the create-only probe and tar -xf: a tree of the"
echo "   system folders, one directory of 32,766 files, the generated client; 2 CPUs;"
echo "   system calls; peak memory of the worst case"
bash "$here/file_pass.sh" "$build"

if [ -x "$build/quarlex" ] && [ -f "$here/window_overhead.sh" ]; then
  echo
  echo "== 4. The window's overhead over quarlex-cli"
  bash "$here/window_overhead.sh" "$build"
fi
