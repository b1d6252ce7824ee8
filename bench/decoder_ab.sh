#!/usr/bin/env bash
# The entry decoder of REVISION against the working tree's, in one program
# (bench/decoder_ab.cc), on a tree's files.
#
#   bench/decoder_ab.sh REVISION TREE [ROUNDS] [CPU]
#
# Each decoder's source is compiled under a namespace of its own, with the
# release build's optimisation (-O3); the files are compressed by the
# working tree's compressor. Runs pinned to CPU (default 13).
set -euo pipefail
revision=$1
tree=$(realpath "$2")
rounds=${3:-3}
cpu=${4:-13}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/quarlex-decoder-ab-XXXXXX)
trap 'rm -rf "$work"' EXIT

git -C "$here" show "$revision:src/archive/decompress.cc" > "$work/old_decompress.cc"
cp "$here/src/archive/decompress.cc" "$work/new_decompress.cc"
# One translation unit per decoder: its source under its own namespace, and
# plain functions over it. The old source gets the working tree's header,
# which must declare what it defines.
for side in old new; do
  name=$([ "$side" = old ] && echo Old || echo New)
  cat > "$work/$side.cc" <<CC
#define quarlex quarlex_$side
#include "$work/${side}_decompress.cc"
#undef quarlex
#include <algorithm>
bool ${name}Whole(std::span<const uint8_t> in, std::span<uint8_t> out) {
  return quarlex_$side::DecompressEntry(in, out).ok();
}
bool ${name}Streamed(std::span<const uint8_t> in, size_t size) {
  static quarlex_$side::EntryDecoder decoder(1, 64 * 1024);
  decoder.Reset(static_cast<int64_t>(size));
  while (!decoder.complete()) {
    if (decoder.pending_output().size() == 64 * 1024) decoder.TakeOutput();
    if (in.empty() && decoder.needs_input()) return false;
    auto used = decoder.Feed(in.first(std::min<size_t>(in.size(), 64 * 1024)));
    if (!used.ok()) return false;
    in = in.subspan(*used);
  }
  return true;
}
CC
done
g++ -std=c++20 -O3 -DNDEBUG -I"$here/src" -o "$work/decoder_ab" "$here/bench/decoder_ab.cc" \
  "$work/old.cc" "$work/new.cc" "$here/src/archive/compress.cc"
echo "old: $(git -C "$here" rev-parse --short "$revision"), new: $(git -C "$here" rev-parse --short HEAD)$(git -C "$here" diff --quiet -- src/archive || echo '+changes'), CPU $cpu, load $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cpu" "$work/decoder_ab" "$tree" "$rounds"
