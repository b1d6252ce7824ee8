// Two builds of the entry decoder in one program, run in turn on each piece
// of about 2 MiB of output of a tree's files, the order changing at every
// piece: what a change to the decoder gains, measured so that a machine
// whose speed drifts moves both alike. bench/decoder_ab.sh builds it with
// the decoder of another revision as `old`.
//
//   decoder_ab TREE [ROUNDS]
//
// Prints the median over pieces of new/old time for the whole-entry decoder
// and for the streamed one (64 KiB chunks and input pieces), and the totals.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "archive/compress.h"
#include "tree_files.h"

// Defined in the generated old.cc and new.cc: false on a failure.
bool OldWhole(std::span<const uint8_t> in, std::span<uint8_t> out);
bool NewWhole(std::span<const uint8_t> in, std::span<uint8_t> out);
bool OldStreamed(std::span<const uint8_t> in, size_t size);
bool NewStreamed(std::span<const uint8_t> in, size_t size);

namespace {

struct File {
  std::vector<uint8_t> plain, packed;
};

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decoder_ab TREE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<File> files;
  size_t total = 0, largest = 0;
  for (std::vector<uint8_t>& bytes : quarlex::ReadTreeFiles(argv[1], size_t{128} << 20)) {
    total += bytes.size();
    largest = std::max(largest, bytes.size());
    File f{std::move(bytes), {}};
    f.packed = quarlex::CompressEntry(f.plain);
    files.push_back(std::move(f));
  }
  std::vector<uint8_t> out(largest);
  for (const File& f : files) {
    auto o = std::span(out).first(f.plain.size());
    if (!OldWhole(f.packed, o) || !NewWhole(f.packed, o) ||
        !std::equal(o.begin(), o.end(), f.plain.begin()) ||
        !OldStreamed(f.packed, f.plain.size()) ||
        !NewStreamed(f.packed, f.plain.size())) {
      std::fprintf(stderr, "a decoder does not reproduce the tree\n");
      return 1;
    }
  }
  std::vector<std::pair<size_t, size_t>> pieces;
  for (size_t begin = 0, bytes = 0, i = 0; i < files.size(); ++i) {
    bytes += files[i].plain.size();
    if (bytes >= (size_t{2} << 20) || i + 1 == files.size()) {
      pieces.emplace_back(begin, i + 1);
      begin = i + 1;
      bytes = 0;
    }
  }
  auto time = [&](auto decode, size_t piece) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = pieces[piece].first; i < pieces[piece].second; ++i) {
      if (!decode(files[i])) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
        .count();
  };
  auto old_whole = [&](const File& f) {
    return OldWhole(f.packed, std::span(out).first(f.plain.size()));
  };
  auto new_whole = [&](const File& f) {
    return NewWhole(f.packed, std::span(out).first(f.plain.size()));
  };
  auto old_streamed = [&](const File& f) {
    return OldStreamed(f.packed, f.plain.size());
  };
  auto new_streamed = [&](const File& f) {
    return NewStreamed(f.packed, f.plain.size());
  };
  std::vector<double> whole, streamed;
  double totals[4] = {};
  size_t turn = 0;
  for (int r = 0; r < rounds; ++r) {
    for (size_t piece = 0; piece < pieces.size(); ++piece, ++turn) {
      auto pair = [&](auto older, auto newer, double* sums) {
        double a, b;
        if (turn % 2) {
          b = time(newer, piece);
          a = time(older, piece);
        } else {
          a = time(older, piece);
          b = time(newer, piece);
        }
        sums[0] += a;
        sums[1] += b;
        return b / a;
      };
      whole.push_back(pair(old_whole, new_whole, totals));
      streamed.push_back(pair(old_streamed, new_streamed, totals + 2));
    }
  }
  std::printf(
      "%zu files, %zu MiB, %zu pieces, %d rounds; new/old, median per piece: whole %.3f, "
      "streamed %.3f; totals (s): whole %.3f/%.3f, streamed %.3f/%.3f\n",
      files.size(), total >> 20, pieces.size(), rounds, Median(whole), Median(streamed),
      totals[1], totals[0], totals[3], totals[2]);
}
