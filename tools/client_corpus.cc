/*
 * Builds a made-up set of game client files in memory from one seed, and splits such a set into
 * parts small enough to archive. Generation has two stages: one generator first draws the
 * directories, names, kinds, sizes and a seed per file, then each planned file's bytes are
 * produced from its own record. Because the planning draws share one stream, their order is part
 * of the result, and an added draw shifts what follows it. Splitting works on finished entries: it
 * raises the number of parts until the limits hold, then copies directories and moves files into
 * place.
 */
#include "tools/client_corpus.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "archive/archive_directory.h"
#include "base/coding.h"
#include "base/split_mix.h"

namespace quarlex {
namespace {

using Rng = SplitMix64;

// Words are picked by index, so adding, removing or moving one changes the text and tables
// generated for existing seeds.
constexpr std::string_view kWords[] = {
    "sword",   "shield", "potion",  "herb",    "stone",    "castle", "forest", "river",
    "knight",  "archer", "mage",    "priest",  "merchant", "thief",  "dragon", "wolf",
    "slime",   "golem",  "crystal", "scroll",  "arrow",    "armor",  "helm",   "boots",
    "ring",    "amulet", "quest",   "village", "guard",    "market", "harbor", "desert",
    "snow",    "cave",   "tower",   "bridge",  "fire",     "water",  "wind",   "earth",
    "holy",    "shadow", "poison",  "ghost",   "level",    "skill",  "damage", "speed",
    "defense", "attack", "heal",    "buff",    "event",    "reward", "party",  "guild",
    "the",     "of",     "a",       "to",      "and",      "with",   "is",
};

constexpr std::string_view kSyllables[] = {
    "ka", "ri", "mo", "ne", "su", "to", "ha", "yu", "ze", "lo",
    "pi", "an", "el", "or", "un", "da", "ki", "ma", "so", "te",
};

std::string_view Word(Rng& rng) { return kWords[rng.Below(std::size(kWords))]; }

// Each syllable is two letters, so two of them allow only 400 names. Callers must handle repeats:
// directories do so through a set, files through an index in the name.
std::string MadeUpName(Rng& rng, int syllables) {
  std::string s;
  for (int i = 0; i < syllables; ++i) s += kSyllables[rng.Below(std::size(kSyllables))];
  return s;
}

// The Korean words, already in CP949.
constexpr char kBackground[] = "\xB9\xE8\xB0\xE6";  // "background"
constexpr char kPicture[] = "\xB1\xD7\xB8\xB2";     // "picture"

enum class Content { kBmp, kText, kTable, kNoise, kEmpty };

// The plan for one file, filled in before any content exists. size is a target: text, table and
// noise files meet it exactly, images come close, and empty files ignore it. seed starts a
// separate generator, so a file's bytes do not depend on how much the others consumed.
struct PlannedFile {
  std::string name;
  Content content;
  int64_t size;
  uint64_t seed;
};

std::vector<uint8_t> Generate(const PlannedFile& file) {
  switch (file.content) {
    case Content::kBmp: {
      // Roughly square, about `size` bytes of 24-bit pixels.
      Rng rng(file.seed);
      // A size of 9270 gives 3072 pixels: the loop stops at width 56, as 55 * 55 is too small, and
      // the factor of 60 to 139 percent then gives a width from 33 to 77. Sizes below the 54-byte
      // header still yield one pixel, so a tiny image outgrows its plan.
      const int64_t pixels = std::max<int64_t>(1, (file.size - 54) / 3);
      int width = 1;
      while (int64_t{width} * width < pixels) ++width;
      width = std::max(1, static_cast<int>(width * (60 + rng.Below(80)) / 100));
      const int height = static_cast<int>(std::max<int64_t>(1, pixels / width));
      return GenerateBmp(width, height, file.seed);
    }
    case Content::kText:
      return GenerateText(static_cast<size_t>(file.size), file.seed);
    case Content::kTable:
      return GenerateTable(static_cast<size_t>(file.size), file.seed);
    case Content::kNoise: {
      Rng rng(file.seed);
      std::vector<uint8_t> out(static_cast<size_t>(file.size));
      for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t v = rng.Next();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, out.size() - i));
      }
      return out;
    }
    case Content::kEmpty:
      break;
  }
  return {};
}

const char* Extension(Content content, Rng& rng) {
  switch (content) {
    case Content::kBmp:
      return ".bmp";
    case Content::kText: {
      static const char* const kText[] = {".txt", ".lua", ".xml"};
      return kText[rng.Below(3)];
    }
    case Content::kTable:
      return rng.Below(2) ? ".tbl" : ".bin";
    case Content::kNoise:
      return ".dat";
    case Content::kEmpty:
      return ".txt";
  }
  return "";
}

}  // namespace

std::vector<uint8_t> GenerateBmp(int width, int height, uint64_t seed) {
  Rng rng(seed);
  // Rows are rounded up to a multiple of four: width 5 needs 15 bytes and takes 16. Padding and
  // the header fields not set below keep the zeros of the vector's fill.
  const int64_t row_bytes = (int64_t{width} * 3 + 3) / 4 * 4;
  const int64_t pixel_bytes = row_bytes * height;
  std::vector<uint8_t> out(static_cast<size_t>(54 + pixel_bytes), 0);
  out[0] = 'B';
  out[1] = 'M';
  EncodeFixed32(&out[2], static_cast<uint32_t>(out.size()));  // file size
  EncodeFixed32(&out[10], 54);                                // pixel data offset
  EncodeFixed32(&out[14], 40);                                // info header size
  EncodeFixed32(&out[18], static_cast<uint32_t>(width));
  EncodeFixed32(&out[22], static_cast<uint32_t>(height));  // positive: bottom-up
  EncodeFixed16(&out[26], 1);                              // planes
  EncodeFixed16(&out[28], 24);                             // bits per pixel
  EncodeFixed32(&out[34], static_cast<uint32_t>(pixel_bytes));
  EncodeFixed32(&out[38], 2835);  // 72 dpi
  EncodeFixed32(&out[42], 2835);

  // A banded gradient with sparse noise inside an ellipse, the
  // transparent-magenta background of a sprite outside it; some images are
  // gradient only. Bands and sparse noise compress about as well as drawn
  // artwork does; a smooth noisy gradient would not compress at all.
  const bool sprite = rng.Below(2) == 0;
  const int band = 1 << rng.Between(1, 3);
  const int noise_mask = static_cast<int>((1u << rng.Between(1, 4)) - 1);
  const int tint = static_cast<int>(rng.Below(256));
  const int64_t cx = width / 2, cy = height / 2;
  const int64_t rx = std::max<int64_t>(1, width / 2),
                ry = std::max<int64_t>(1, height / 2);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.data() + 54 + row_bytes * y;
    const int by = y / band * band;
    for (int x = 0; x < width; ++x) {
      uint8_t* p = row + 3 * x;
      const int64_t dx = x - cx, dy = y - cy;
      // The ellipse equation multiplied out by rx and ry squared, which keeps it in integers; the
      // 64-bit operands leave room for the large products. At 64x48 the corner gives 1179648
      // against 589824 and is background, while a point exactly on the edge counts as inside.
      if (sprite && dx * dx * ry * ry + dy * dy * rx * rx > rx * rx * ry * ry) {
        p[0] = 0xFF, p[1] = 0x00, p[2] = 0xFF;
        continue;
      }
      const int bx = x / band * band;
      p[0] = static_cast<uint8_t>((bx * 255 / std::max(1, width - 1)) ^ tint);
      p[1] = static_cast<uint8_t>(by * 255 / std::max(1, height - 1));
      p[2] = static_cast<uint8_t>((bx + by) / 4 + tint);
      // One draw serves the whole pixel: the low three bits decide on the speckle and higher bytes
      // feed the channels. Background pixels take no draw.
      const uint64_t r = rng.Next();
      if ((r & 7) == 0) {  // one pixel in eight is speckled
        p[0] = static_cast<uint8_t>(p[0] + ((r >> 8) & noise_mask));
        p[1] = static_cast<uint8_t>(p[1] + ((r >> 16) & noise_mask));
        p[2] = static_cast<uint8_t>(p[2] + ((r >> 24) & noise_mask));
      }
    }
  }
  return out;
}

std::vector<uint8_t> GenerateText(size_t size, uint64_t seed) {
  Rng rng(seed);
  std::string text;
  text.reserve(size + 128);
  const int style = static_cast<int>(rng.Below(3));
  int64_t id = rng.Between(1, 5000);
  while (text.size() < size) {
    switch (style) {
      case 0:  // a script table
        text += "\t[" + std::to_string(id++) + "] = { \"";
        text += Word(rng);
        text += "_";
        text += Word(rng);
        text += "\", " + std::to_string(rng.Below(100)) + ", " +
                std::to_string(rng.Below(10000)) + ", \"";
        for (int i = 0, n = static_cast<int>(rng.Between(2, 7)); i < n; ++i) {
          if (i) text += ' ';
          text += Word(rng);
        }
        text += "\" },\r\n";
        break;
      case 1:  // markup
        text += "<item id=\"" + std::to_string(id++) + "\" name=\"";
        text += Word(rng);
        text += "\" weight=\"" + std::to_string(rng.Below(500)) + "\"/>\r\n";
        break;
      default:  // messages
        for (int i = 0, n = static_cast<int>(rng.Between(4, 14)); i < n; ++i) {
          if (i) text += ' ';
          text += Word(rng);
        }
        text += rng.Below(4) ? ".\r\n" : "!\r\n";
        break;
    }
  }
  // The loop stops after the line that reaches size, so this cuts the excess and the last line may
  // end partway, without its CR LF.
  text.resize(size);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> GenerateTable(size_t size, uint64_t seed) {
  Rng rng(seed);
  constexpr size_t kRecord = 32;
  // Works in whole records and cuts at the end: size 100 becomes 128 bytes, four records, and the
  // final resize leaves 4 bytes of the last. The writes in the loop therefore need no bounds
  // checks.
  std::vector<uint8_t> out((size + kRecord - 1) / kRecord * kRecord, 0);
  uint32_t id = static_cast<uint32_t>(rng.Between(500, 30000));
  for (size_t at = 0; at < out.size(); at += kRecord) {
    EncodeFixed32(&out[at], id++);
    EncodeFixed16(&out[at + 4], static_cast<uint16_t>(rng.Below(8)));           // type
    EncodeFixed16(&out[at + 6], static_cast<uint16_t>(rng.Below(100)));         // level
    EncodeFixed32(&out[at + 8], static_cast<uint32_t>(rng.Below(10000) * 10));  // price
    const float rate = static_cast<float>(rng.Below(1000)) / 1000.0f;
    uint32_t rate_bits;
    std::memcpy(&rate_bits, &rate, 4);
    EncodeFixed32(&out[at + 12], rate_bits);
    EncodeFixed32(&out[at + 16], uint32_t{1} << rng.Below(6));  // flags
    const std::string_view word = Word(rng);                    // code name
    std::memcpy(out.data() + at + 20, word.data(), std::min<size_t>(word.size(), 12));
  }
  out.resize(size);
  return out;
}

std::string KoreanSampleName() {
  // Joining at run time keeps the digits out of the literal: written straight after \xB2, the 01
  // would be read as part of the hex escape.
  return std::string("data\\texture\\") + kBackground + "\\" + kPicture + "01.bmp";
}

std::vector<WriterEntry> GenerateClientCorpus(const CorpusOptions& options) {
  Rng rng(options.seed);

  // Directories: a fixed top level, a Korean one, then made-up nested ones
  // (each parent made before its children).
  std::vector<std::string> dirs = {
      "data",         "data\\texture",
      "data\\sprite", "data\\model",
      "data\\wav",    "data\\lua",
      "data\\table",  std::string("data\\texture\\") + kBackground};
  std::set<std::string> dir_names(dirs.begin(), dirs.end());
  const int extra_dirs = std::max(8, options.file_count / 40);
  for (int i = 0; i < extra_dirs; ++i) {
    std::string parent;
    do {
      // Index 0, the top "data" directory, is not used as a parent here. Parents with four
      // separators are redrawn, so paths stop at five components; the fixed directories stay
      // eligible, so a usable parent always exists.
      parent = dirs[1 + rng.Below(dirs.size() - 1)];
    } while (std::count(parent.begin(), parent.end(), '\\') >= 4);
    std::string name =
        parent + "\\" + MadeUpName(rng, static_cast<int>(rng.Between(2, 4)));
    // A repeated name gets the loop index appended. Syllables hold no digits and each index occurs
    // once, so the new name cannot clash. The comma keeps both steps under the if.
    if (!dir_names.insert(name).second) name += std::to_string(i), dir_names.insert(name);
    dirs.push_back(name);
  }

  // Files: the fixed ones, the large ones, then the rest sharing what is
  // left of the byte budget.
  const int file_count = std::max(options.file_count, 3);
  const int64_t total = std::max<int64_t>(options.total_bytes, 64 << 10);
  std::vector<PlannedFile> files;
  // Returns a reference into dirs, which must not grow from here on.
  auto random_dir = [&]() -> const std::string& {
    return dirs[1 + rng.Below(dirs.size() - 1)];
  };
  files.push_back({random_dir() + "\\readme_empty.txt", Content::kEmpty, 0, rng.Next()});
  const int64_t noise = std::clamp<int64_t>(total / 100, 4096, 1 << 20);
  files.push_back({"data\\wav\\ambient_noise.dat", Content::kNoise, noise, rng.Next()});
  files.push_back({KoreanSampleName(), Content::kBmp, 64 * 48 * 3 + 54, rng.Next()});
  int64_t used = noise + files.back().size;

  const int large = std::clamp(options.large_files, 0, file_count - 3);
  std::vector<int64_t> large_sizes;
  int64_t large_sum = 0;
  for (int i = 0; i < large; ++i) {
    large_sizes.push_back(rng.Between(2 << 20, 6 << 20));
    large_sum += large_sizes.back();
  }
  // When the drawn sizes exceed 40 percent of the total, all shrink in proportion. With 16 MiB the
  // budget is 6710886 bytes, so three files of 4 MiB become 2236962 each. Multiplying before
  // dividing keeps the ratio from rounding to zero.
  const int64_t large_budget = total * 4 / 10;
  for (int i = 0; i < large; ++i) {
    int64_t size = large_sum > large_budget ? large_sizes[i] * large_budget / large_sum
                                            : large_sizes[i];
    const Content content = i % 3 == 0   ? Content::kBmp
                            : i % 3 == 1 ? Content::kTable
                                         : Content::kText;
    std::string dir = content == Content::kBmp ? "data\\texture" : random_dir();
    files.push_back({dir + "\\large_" + MadeUpName(rng, 3) + "_" + std::to_string(i) +
                         Extension(content, rng),
                     content, size, rng.Next()});
    used += size;
  }

  const int rest = file_count - static_cast<int>(files.size());
  const int64_t budget = std::max<int64_t>(total - used, rest);
  std::vector<int64_t> weights(rest);
  int64_t weight_sum = 0;
  for (auto& w : weights) {
    const uint64_t bucket = rng.Below(10);
    // Four in ten files get a small weight, four a medium one and two a large one. Weights are
    // only relative: 20000 out of a sum of 8000000, with a budget of 10000000, gives 25000 bytes.
    w = bucket < 4   ? rng.Between(100, 2000)
        : bucket < 8 ? rng.Between(2000, 20000)
                     : rng.Between(20000, 200000);
    weight_sum += w;
  }
  for (int i = 0; i < rest; ++i) {
    const uint64_t pick = rng.Below(100);
    const Content content = pick < 35   ? Content::kBmp
                            : pick < 70 ? Content::kText
                                        : Content::kTable;
    const int64_t size =
        std::max<int64_t>(1, weights[i] * budget / std::max<int64_t>(1, weight_sum));
    files.push_back({random_dir() + "\\" +
                         MadeUpName(rng, static_cast<int>(rng.Between(1, 3))) + "_" +
                         std::to_string(i) + Extension(content, rng),
                     content, size, rng.Next()});
  }

  std::vector<WriterEntry> entries;
  entries.reserve(dirs.size() + files.size());
  for (const std::string& dir : dirs)
    entries.push_back({.name = dir, .kind = kEntryDirectory});
  for (const PlannedFile& file : files) {
    entries.push_back({.name = file.name, .kind = kEntryFile, .data = Generate(file)});
  }
  return entries;
}

// Takes the corpus by value because file data is moved out of it. Parts are ranges over the list
// of file positions, so a directory with no file in or below it lands in no part. Without any
// files the result is as many empty parts as asked for, at least one.
std::vector<std::vector<WriterEntry>> SplitCorpus(std::vector<WriterEntry> corpus,
                                                  int min_parts, size_t max_entries,
                                                  int64_t max_file_bytes) {
  std::map<std::string, size_t> dir_index;
  std::vector<size_t> files;
  for (size_t i = 0; i < corpus.size(); ++i) {
    if (corpus[i].kind == kEntryDirectory) {
      dir_index.emplace(corpus[i].name, i);
    } else {
      files.push_back(i);
    }
  }
  // The directory entries a run of files lies in: every '\'-prefix of their
  // names that the corpus lists as a directory.
  auto directories_of = [&](size_t begin, size_t end) {
    // Positions in a set come out unique and in corpus order, so a parent listed before its
    // children stays before them.
    std::set<size_t> needed;
    for (size_t f = begin; f < end; ++f) {
      const std::string& name = corpus[files[f]].name;
      for (size_t cut = name.find('\\'); cut != std::string::npos;
           cut = name.find('\\', cut + 1)) {
        if (auto it = dir_index.find(name.substr(0, cut)); it != dir_index.end()) {
          needed.insert(it->second);
        }
      }
    }
    return needed;
  };
  auto fits = [&](size_t begin, size_t end) {
    if (end - begin <= 1) return true;  // a part cannot shrink below one file
    int64_t bytes = 0;
    for (size_t f = begin; f < end; ++f)
      bytes += static_cast<int64_t>(corpus[files[f]].data.size());
    return bytes <= max_file_bytes &&
           directories_of(begin, end).size() + (end - begin) <= max_entries;
  };

  size_t parts = static_cast<size_t>(std::max(1, min_parts));
  // Each try divides all files anew. Once there are as many parts as files, no range holds more
  // than one, and fits accepts such ranges whatever their size, so the loop ends there at the
  // latest.
  for (;; ++parts) {
    bool all_fit = true;
    for (size_t p = 0; p < parts && all_fit; ++p) {
      // Each end is the next begin, so no file is skipped or repeated: 10 files in 3 parts split
      // at 3 and 6. The ranges below must use the same formula, or they would not be the ones
      // checked.
      all_fit = fits(files.size() * p / parts, files.size() * (p + 1) / parts);
    }
    if (all_fit) break;
  }

  // Directory entries are copied into every part that needs them; file
  // entries, which hold the data, are moved.
  std::vector<std::vector<WriterEntry>> result(parts);
  for (size_t p = 0; p < parts; ++p) {
    const size_t begin = files.size() * p / parts, end = files.size() * (p + 1) / parts;
    // Directories come first also because they are found from the file names, which the moves
    // below may empty.
    for (size_t d : directories_of(begin, end)) result[p].push_back(corpus[d]);
    for (size_t f = begin; f < end; ++f) result[p].push_back(std::move(corpus[files[f]]));
  }
  return result;
}

}  // namespace quarlex
