// The entry decoder and its byte-at-a-time reference on generated client
// content, in MB/s of decoded output, beside memcpy of the same bytes and
// LZ4's decoder on the same content compressed with LZ4; the compressor in
// MB/s of input. The decoder in pieces (EntryDecoder) is measured as the
// file pass uses it, one decoder per thread reset for each entry: with its
// default 256 KiB output chunks fed 256 KiB of input at a time, and with
// small chunks and pieces. Its chunks are handed on in place, not copied.
//
//   build/release/bench/decompress_bench
//
// Argument 0 decodes every file of the corpus; 1, 2 and 3 only its images,
// its text and its binary tables; 5 the files of a real tree, when the
// environment names one:
//
//   QUARLEX_BENCH_TREE=DIR build/release/bench/decompress_bench
//
// takes DIR's regular files, in name order, up to 128 MiB in all (a tree
// that bench/make_system_tree.sh builds, for one).
//
// The rows above run one decoder after another, so a machine whose speed
// drifts (a shared one, a virtual one) moves them apart. The rows
// "<Decoder>OverLz4" run the decoder and LZ4's in turn on each piece of
// about 2 MiB of output, the one that goes first changing at every piece,
// and report `over_lz4`: the median over all pieces of the decoder's time
// over LZ4's on the same piece (below 1: faster than LZ4).
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/decompress.h"
#include "tree_files.h"
#include "tools/client_corpus.h"

namespace quarlex {
namespace {

struct Entry {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> packed;
  int kind;                    // 1 image, 2 text, 3 table, 4 other, 5 the real tree's
  std::vector<char> lz4 = {};  // the same bytes compressed by LZ4
};

int KindOf(const std::string& name) {
  if (name.ends_with(".bmp")) return 1;
  if (name.ends_with(".txt") || name.ends_with(".lua") || name.ends_with(".xml"))
    return 2;
  if (name.ends_with(".tbl") || name.ends_with(".bin")) return 3;
  return 4;
}

// The files of QUARLEX_BENCH_TREE, in name order, up to 128 MiB.
std::vector<std::vector<uint8_t>> TreeFiles() {
  const char* dir = std::getenv("QUARLEX_BENCH_TREE");
  if (dir == nullptr || *dir == 0) return {};
  return ReadTreeFiles(dir, size_t{128} << 20);
}

const std::vector<Entry>& Corpus() {
  static const std::vector<Entry> entries = [] {
    CorpusOptions options;
    options.seed = 7;
    options.file_count = 2000;
    options.total_bytes = int64_t{64} << 20;
    options.large_files = 4;
    std::vector<std::pair<std::vector<uint8_t>, int>> plain;
    for (WriterEntry& file : GenerateClientCorpus(options)) {
      if (file.kind != 1 || file.data.empty()) continue;
      plain.emplace_back(std::move(file.data), KindOf(file.name));
    }
    for (std::vector<uint8_t>& file : TreeFiles()) plain.emplace_back(std::move(file), 5);
    std::vector<Entry> out;
    for (auto& [bytes, kind] : plain) {
      Entry e{std::move(bytes), {}, kind};
      e.packed = CompressEntry(e.plain);
      const int plain_size = static_cast<int>(e.plain.size());
      e.lz4.resize(LZ4_compressBound(plain_size));
      e.lz4.resize(LZ4_compress_default(reinterpret_cast<const char*>(e.plain.data()),
                                        e.lz4.data(), plain_size,
                                        static_cast<int>(e.lz4.size())));
      out.push_back(std::move(e));
    }
    // A benchmark of a wrong decoder measures nothing: check once.
    for (const Entry& e : out) {
      std::vector<uint8_t> check(e.plain.size());
      if (!DecompressEntry(e.packed, check).ok() || check != e.plain) {
        std::fprintf(stderr, "the decoder does not reproduce the corpus\n");
        std::abort();
      }
      // The decoder in pieces, fed in 4 KiB pieces with 4 KiB chunks.
      EntryDecoder pieces(static_cast<int64_t>(e.plain.size()), 4096);
      std::vector<uint8_t> streamed;
      std::span<const uint8_t> input(e.packed);
      while (!pieces.complete()) {
        if (!pieces.needs_input()) {
          streamed.insert(streamed.end(), pieces.pending_output().begin(),
                          pieces.pending_output().end());
          pieces.TakeOutput();
        }
        if (input.empty() && pieces.needs_input()) break;
        const Result<size_t> used =
            pieces.Feed(input.first(std::min<size_t>(input.size(), 4096)));
        if (!used.ok()) break;
        input = input.subspan(*used);
      }
      streamed.insert(streamed.end(), pieces.pending_output().begin(),
                      pieces.pending_output().end());
      if (!pieces.complete() || streamed != e.plain) {
        std::fprintf(stderr, "EntryDecoder does not reproduce the corpus\n");
        std::abort();
      }
    }
    return out;
  }();
  return entries;
}

// The rows beside the decoder: one entry's plain bytes into `out`.
Status Memcpy(const Entry& e, std::span<uint8_t> out) {
  std::memcpy(out.data(), e.plain.data(), out.size());
  return Status::Ok();
}

Status Lz4Decode(const Entry& e, std::span<uint8_t> out) {
  const int size = static_cast<int>(out.size());
  if (LZ4_decompress_safe(e.lz4.data(), reinterpret_cast<char*>(out.data()),
                          static_cast<int>(e.lz4.size()), size) != size) {
    return Error{"LZ4_decompress_safe", "", "wrong size"};
  }
  return Status::Ok();
}

template <Status (*kDecode)(std::span<const uint8_t>, std::span<uint8_t>)>
Status Decode(const Entry& e, std::span<uint8_t> out) {
  return kDecode(e.packed, out);
}

// One entry through a reused EntryDecoder of kChunkSize, its input in
// pieces of kPiece bytes; each full chunk is taken as the file pass would
// write it.
template <size_t kChunkSize, size_t kPiece>
Status DecodeInPieces(const Entry& e, std::span<uint8_t> out) {
  static EntryDecoder decoder(1, kChunkSize);
  decoder.Reset(static_cast<int64_t>(out.size()));
  std::span<const uint8_t> input(e.packed);
  while (!decoder.complete()) {
    if (decoder.pending_output().size() == kChunkSize) {
      benchmark::DoNotOptimize(decoder.pending_output().data());
      decoder.TakeOutput();
    }
    if (input.empty() && decoder.needs_input()) return decoder.InputEnded();
    const Result<size_t> used = decoder.Feed(input.first(std::min(input.size(), kPiece)));
    if (!used.ok()) return used.error();
    input = input.subspan(*used);
  }
  benchmark::DoNotOptimize(decoder.pending_output().data());
  return Status::Ok();
}

template <Status (*kDecode)(const Entry&, std::span<uint8_t>)>
void BM_Decode(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<const Entry*> selected;
  size_t largest = 0, plain = 0, packed = 0;
  for (const Entry& e : Corpus()) {
    // 0 is the generated corpus alone.
    if (kind == 0 ? e.kind == 5 : e.kind != kind) continue;
    selected.push_back(&e);
    largest = std::max(largest, e.plain.size());
    plain += e.plain.size();
    packed += e.packed.size();
  }
  if (selected.empty()) {
    state.SkipWithError("no files (set QUARLEX_BENCH_TREE for argument 5)");
    return;
  }
  std::vector<uint8_t> out(largest);
  for (auto _ : state) {
    for (const Entry* e : selected) {
      Status s = kDecode(*e, std::span(out).first(e->plain.size()));
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
  state.counters["files"] = static_cast<double>(selected.size());
  state.counters["ratio"] = static_cast<double>(plain) / static_cast<double>(packed);
  size_t lz4 = 0;
  for (const Entry* e : selected) lz4 += e->lz4.size();
  state.counters["lz4_ratio"] = static_cast<double>(plain) / static_cast<double>(lz4);
}

template <Status (*kDecode)(const Entry&, std::span<uint8_t>)>
void BM_OverLz4(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<const Entry*> selected;
  size_t largest = 0;
  for (const Entry& e : Corpus()) {
    if (kind == 0 ? e.kind == 5 : e.kind != kind) continue;
    selected.push_back(&e);
    largest = std::max(largest, e.plain.size());
  }
  if (selected.empty()) {
    state.SkipWithError("no files (set QUARLEX_BENCH_TREE for argument 5)");
    return;
  }
  // Pieces of consecutive files, about 2 MiB of output each.
  std::vector<std::pair<size_t, size_t>> pieces;
  for (size_t begin = 0, bytes = 0, i = 0; i < selected.size(); ++i) {
    bytes += selected[i]->plain.size();
    if (bytes >= (size_t{2} << 20) || i + 1 == selected.size()) {
      pieces.emplace_back(begin, i + 1);
      begin = i + 1;
      bytes = 0;
    }
  }
  std::vector<uint8_t> out(largest);
  auto run = [&](size_t piece, bool lz4) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = pieces[piece].first; i < pieces[piece].second; ++i) {
      const Entry& e = *selected[i];
      Status s = (lz4 ? Lz4Decode : kDecode)(e, std::span(out).first(e.plain.size()));
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> ratios;
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t piece = 0; piece < pieces.size(); ++piece, ++turn) {
      const bool lz4_first = turn % 2 == 1;
      const double first = run(piece, lz4_first);
      const double second = run(piece, !lz4_first);
      ratios.push_back(lz4_first ? second / first : first / second);
    }
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["over_lz4"] = ratios[ratios.size() / 2];
  state.counters["pieces"] = static_cast<double>(pieces.size());
}

void BM_CompressEntry(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  size_t plain = 0;
  for (auto _ : state) {
    for (const Entry& e : Corpus()) {
      if (kind == 0 ? e.kind == 5 : e.kind != kind) continue;
      benchmark::DoNotOptimize(CompressEntry(e.plain));
      plain += e.plain.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(plain));
}

BENCHMARK(BM_Decode<Decode<DecompressEntry>>)
    ->Name("DecompressEntry")
    ->DenseRange(0, 3)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<DecodeInPieces<256 * 1024, 256 * 1024>>)
    ->Name("EntryDecoder/chunk:256KiB/piece:256KiB")
    ->DenseRange(0, 3)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<DecodeInPieces<64 * 1024, 64 * 1024>>)
    ->Name("EntryDecoder/chunk:64KiB/piece:64KiB")
    ->DenseRange(0, 3)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<DecodeInPieces<256 * 1024, 4096>>)
    ->Name("EntryDecoder/chunk:256KiB/piece:4KiB")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<DecodeInPieces<4096, 4096>>)
    ->Name("EntryDecoder/chunk:4KiB/piece:4KiB")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<DecodeInPieces<512, 64>>)
    ->Name("EntryDecoder/chunk:512/piece:64")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<DecodeInPieces<17, 17>>)
    ->Name("EntryDecoder/chunk:17/piece:17")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<Decode<DecompressEntryReference>>)
    ->Name("DecompressEntryReference")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<Memcpy>)
    ->Name("Memcpy")
    ->DenseRange(0, 3)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<Lz4Decode>)
    ->Name("Lz4Decompress")
    ->DenseRange(0, 3)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverLz4<Decode<DecompressEntry>>)
    ->Name("DecompressEntryOverLz4")
    ->Arg(0)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverLz4<DecodeInPieces<64 * 1024, 64 * 1024>>)
    ->Name("EntryDecoder/chunk:64KiB/piece:64KiBOverLz4")
    ->Arg(0)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressEntry)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarlex

BENCHMARK_MAIN();
