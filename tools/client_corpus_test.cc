/*
 * Checks the generated corpus against its promises: image headers match the pixel data, the same
 * options repeat the same entries, parents precede what they contain, and split parts can be built
 * and read back as archives. Each test generates its input in memory and shares no state with the
 * others. Ordering is verified by walking the entries once and looking up each path prefix among
 * the directories seen so far.
 */
#include "tools/client_corpus.h"

#include <gtest/gtest.h>
#if __has_include(<iconv.h>)
#include <iconv.h>
#define QUARLEX_HAVE_ICONV 1
#endif

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "base/coding.h"
#include "io/memory_file.h"

namespace quarlex {
namespace {

#ifdef QUARLEX_HAVE_ICONV
std::string Cp949ToUtf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP949");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four bytes per input byte leave ample room; the unused tail, which iconv counts down in
  // dst_left, is cut off below.
  std::string out(in.size() * 4, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}
#endif

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return DecodeFixed32(&b.at(at));
}

#ifdef QUARLEX_HAVE_ICONV
TEST(ClientCorpusTest, KoreanNameIsCp949) {
  EXPECT_EQ(Cp949ToUtf8(KoreanSampleName()), "data\\texture\\배경\\그림01.bmp");
}
#endif

TEST(ClientCorpusTest, BmpHeadersDescribeThePixels) {
  // Widths 1, 3 and 101 need padding, to rows of 4, 12 and 304 bytes; width 64 fills its 192 bytes
  // exactly.
  for (auto [w, h] : {std::pair{1, 1}, {3, 5}, {64, 48}, {101, 7}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto bmp = GenerateBmp(w, h, 5);
    const uint32_t row = (w * 3 + 3) / 4 * 4;
    // Fatal on a mismatch, since the header reads below index into this buffer.
    ASSERT_EQ(bmp.size(), 54 + row * h);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(Le32(bmp, 2), bmp.size());
    EXPECT_EQ(Le32(bmp, 10), 54u);
    EXPECT_EQ(Le32(bmp, 14), 40u);
    EXPECT_EQ(Le32(bmp, 18), static_cast<uint32_t>(w));
    EXPECT_EQ(Le32(bmp, 22), static_cast<uint32_t>(h));
    EXPECT_EQ(bmp[28], 24);
    EXPECT_EQ(Le32(bmp, 34), row * h);
  }
}

TEST(ClientCorpusTest, ShapeAndDeterminism) {
  for (auto [files, bytes] :
       {std::pair{40, int64_t{1} << 20}, {300, int64_t{24} << 20}}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    CorpusOptions options;
    options.seed = 11;
    options.file_count = files;
    options.total_bytes = bytes;
    const auto corpus = GenerateClientCorpus(options);
    EXPECT_TRUE(corpus == GenerateClientCorpus(options)) << "not deterministic";
    options.seed = 12;
    EXPECT_FALSE(corpus == GenerateClientCorpus(options)) << "seed ignored";

    std::set<std::string> dirs, names;
    int file_count = 0, empty = 0, large = 0;
    int64_t total = 0;
    bool korean = false, incompressible = false;
    for (const WriterEntry& entry : corpus) {
      SCOPED_TRACE(entry.name);
      EXPECT_LE(entry.name.size(), 255u);
      EXPECT_TRUE(names.insert(entry.name).second) << "duplicate";
      // Every directory a name lies in is listed before it.
      for (size_t cut = entry.name.find('\\'); cut != std::string::npos;
           cut = entry.name.find('\\', cut + 1)) {
        // dirs holds only entries already visited, so this fails for a parent that comes later as
        // well as for one that is absent.
        EXPECT_TRUE(dirs.count(entry.name.substr(0, cut))) << "parent not listed first";
      }
      if (entry.kind == kEntryDirectory) {
        EXPECT_EQ(file_count, 0) << "directory after a file";
        dirs.insert(entry.name);
        continue;
      }
      ASSERT_EQ(entry.kind, kEntryFile);
      ++file_count;
      total += static_cast<int64_t>(entry.data.size());
      empty += entry.data.empty();
      large += entry.data.size() >= (size_t{2} << 20);
      korean |= entry.name == KoreanSampleName();
      if (entry.name.ends_with(".dat")) {
        // Only the noise file gets this extension, so plain assignment is enough.
        incompressible = CompressEntry(entry.data).size() >= entry.data.size();
      }
    }
    EXPECT_EQ(file_count, files);
    EXPECT_GE(empty, 1);
    EXPECT_TRUE(korean);
    EXPECT_TRUE(incompressible);
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(bytes), bytes * 0.1);
    if (bytes >= (int64_t{16} << 20)) {
      // Scaling to the 40 percent budget can push a file under 2 MiB: sizes of 2, 6 and 6 MiB cut
      // to 9.6 in all leave the first near 1.4. The check therefore asks for two of the three.
      EXPECT_GE(large, 2);
    }
  }
}

TEST(ClientCorpusTest, SplitPartsAreWholeArchives) {
  CorpusOptions options;
  options.file_count = 200;
  options.total_bytes = 2 << 20;
  const auto corpus = GenerateClientCorpus(options);
  std::map<std::string, std::vector<uint8_t>> expected;
  for (const auto& e : corpus) {
    if (e.kind == kEntryFile) expected[e.name] = e.data;
  }

  // Three parts asked for; the entry limit forces more.
  const auto parts = SplitCorpus(corpus, 3, 60);
  EXPECT_GT(parts.size(), 3u);
  std::map<std::string, std::vector<uint8_t>> seen;
  for (const auto& part : parts) {
    EXPECT_LE(part.size(), 60u);
    // Starts empty for each part, so a parent must be present in the same part, not just in an
    // earlier one.
    std::set<std::string> dirs;
    for (const auto& e : part) {
      for (size_t cut = e.name.find('\\'); cut != std::string::npos;
           cut = e.name.find('\\', cut + 1)) {
        EXPECT_TRUE(dirs.count(e.name.substr(0, cut))) << e.name;
      }
      if (e.kind == kEntryDirectory) {
        dirs.insert(e.name);
      } else {
        seen[e.name] = e.data;
      }
    }
    auto archive = BuildArchive(part);
    ASSERT_TRUE(archive.ok()) << archive.error().ToString();
    MemoryReadableFile file(*archive);
    auto entries = ReadArchiveDirectory(file, nullptr, nullptr);
    ASSERT_TRUE(entries.ok()) << entries.error().ToString();
    EXPECT_EQ(entries->size(), part.size());
  }
  // Compares names and bytes, so a lost, altered or extra file fails.
  EXPECT_TRUE(seen == expected);
}

}  // namespace
}  // namespace quarlex
