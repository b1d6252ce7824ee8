/*
 * Drives SequentialReader over in-memory files and checks both the bytes it delivers and the reads
 * that reach the file. RecordingFile logs each read's position and size before passing it to a
 * MemoryReadableFile, which tells a buffer hit from a fill. FailingSecondRead builds on that log
 * to make one chosen read fail. Where a test clears the log, the reads seen afterwards belong to
 * the steps that follow.
 */
#include "io/sequential_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "io/memory_file.h"

namespace quarlex {
namespace {

// A file in memory that records the reads it is asked for.
class RecordingFile : public ReadableFile {
 public:
  explicit RecordingFile(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  int64_t Length() const override { return inner_.Length(); }
  const std::string& path() const override { return inner_.path(); }
  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    reads.emplace_back(position, out.size());
    return inner_.ReadAt(position, out);
  }
  // Mutable because ReadAt is const; tests also clear it between steps.
  mutable std::vector<std::pair<int64_t, size_t>> reads;

 private:
  MemoryReadableFile inner_;
};

// Byte i holds i mod 256, so a result can be compared with the slice of content at the same
// offset.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

constexpr size_t kBuffer = SequentialReader::kBufferSize;

TEST(SequentialReaderTest, SmallReadsAreServedFromOneBufferFill) {
  // Long enough for three whole fills from offset 10 (10 + 3 * 65536 = 196618 of 204800 bytes), so
  // the end of the file shortens none of them.
  const std::vector<uint8_t> content = Counting(200 * 1024);
  RecordingFile file(content);
  SequentialReader reader(file, 10);
  struct Step {
    size_t count;
    std::vector<std::pair<int64_t, size_t>> reads;  // of the file, by this step
  } steps[] = {
      {4, {{10, kBuffer}}},                      // fills the buffer
      {1, {}},                                   // inside it
      {kBuffer - 6, {}},                         // all of it but its last byte
      {2, {{10 + kBuffer, kBuffer}}},            // spans its end: refilled
      {kBuffer, {{10 + 2 * kBuffer, kBuffer}}},  // its last byte, then a new fill
  };
  int64_t position = 10;
  // The last step asks for a whole buffer's worth yet causes no direct read: 65535 bytes are still
  // buffered, and the one byte left is small enough to go through a new fill.
  for (const auto& s : steps) {
    SCOPED_TRACE("read of " + std::to_string(s.count) + " at " +
                 std::to_string(position));
    file.reads.clear();
    std::vector<uint8_t> got(s.count);
    ASSERT_TRUE(reader.ReadNext(got).ok());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + position));
    EXPECT_EQ(file.reads, s.reads);
    position += static_cast<int64_t>(s.count);
    EXPECT_EQ(reader.position(), position);
  }
}

TEST(SequentialReaderTest, ReadsOfABufferOrMoreGoStraightToTheFile) {
  const std::vector<uint8_t> content = Counting(300 * 1024);
  RecordingFile file(content);
  SequentialReader reader(file, 0);
  std::vector<uint8_t> got(kBuffer + 5);
  ASSERT_TRUE(reader.ReadNext(got).ok());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
  // One read of 65541 bytes, not a fill followed by a 5-byte remainder.
  EXPECT_EQ(file.reads, (std::vector<std::pair<int64_t, size_t>>{{0, kBuffer + 5}}));
}

TEST(SequentialReaderTest, TheLastFillStopsAtTheEndOfTheFile) {
  const std::vector<uint8_t> content = Counting(1000);
  RecordingFile file(content);
  SequentialReader reader(file, 990);
  std::vector<uint8_t> got(3);
  ASSERT_TRUE(reader.ReadNext(got).ok());
  // The fill is min(65536, 1000 - 990) = 10 bytes; asking for a full buffer would fail the file's
  // exact-read check.
  EXPECT_EQ(file.reads, (std::vector<std::pair<int64_t, size_t>>{{990, 10}}));
  std::vector<uint8_t> rest(7);
  ASSERT_TRUE(reader.ReadNext(rest).ok());
  EXPECT_EQ(rest, std::vector<uint8_t>(content.begin() + 993, content.end()));
  std::vector<uint8_t> none;
  EXPECT_TRUE(reader.ReadNext(none).ok());  // at the end, nothing more
  std::vector<uint8_t> one(1);
  Status past = reader.ReadNext(one);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().path, "<memory>");
  EXPECT_NE(past.error().reason.find("past the end"), std::string::npos);
}

TEST(SequentialReaderTest, SeekingBackIntoTheBufferReadsNothingAgain) {
  const std::vector<uint8_t> content = Counting(4096);
  RecordingFile file(content);
  SequentialReader reader(file, 100);
  std::vector<uint8_t> got(50);
  ASSERT_TRUE(reader.ReadNext(got).ok());
  file.reads.clear();
  reader.Seek(120);
  // The first fill covered 100 to 4095, so bytes 120 to 169 are still buffered.
  ASSERT_TRUE(reader.ReadNext(got).ok());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + 120));
  EXPECT_TRUE(file.reads.empty());
  // Before the buffer: read from the file again.
  reader.Seek(0);
  ASSERT_TRUE(reader.ReadNext(got).ok());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
  EXPECT_EQ(file.reads, (std::vector<std::pair<int64_t, size_t>>{{0, 4096}}));
}

TEST(SequentialReaderTest, ReadsOutsideTheFileFailWithoutReachingIt) {
  RecordingFile file(Counting(10));
  for (int64_t start : {int64_t{-1}, int64_t{11}}) {
    SequentialReader reader(file, start);
    // Even an empty read is range-checked, because the buffer shortcut is taken only for a
    // non-empty one.
    std::vector<uint8_t> none;
    EXPECT_FALSE(reader.ReadNext(none).ok()) << start;
  }
  SequentialReader reader(file, 7);
  std::vector<uint8_t> four(4);
  EXPECT_FALSE(reader.ReadNext(four).ok());
  // Covers the loop above as well, since all three readers share this file.
  EXPECT_TRUE(file.reads.empty());
}

// A file whose second read fails, after scribbling over what it was to
// fill.
class FailingSecondRead : public RecordingFile {
 public:
  using RecordingFile::RecordingFile;
  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    if (reads.size() == 1) {
      // Logged here too: otherwise the count would stay at 1 and later reads would fail as well.
      reads.emplace_back(position, out.size());
      std::fill(out.begin(), out.end(), 0xEE);
      return Error{"read", path(), "device gone"};
    }
    return RecordingFile::ReadAt(position, out);
  }
};

// What the failed fill left in the buffer is never taken for content.
TEST(SequentialReaderTest, AFailedFillLeavesNothingToDeliver) {
  const std::vector<uint8_t> content = Counting(3 * kBuffer);
  FailingSecondRead file(content);
  SequentialReader reader(file, 0);
  std::vector<uint8_t> got(16);
  ASSERT_TRUE(reader.ReadNext(got).ok());
  // Just past the first fill, which forces the second read of the file.
  reader.Seek(kBuffer);
  Status failed = reader.ReadNext(got);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().reason, "device gone");
  // Back where the first fill was: read from the file again.
  reader.Seek(1);
  // The buffer still starts at 0 after the failure; only its zeroed length keeps the 0xEE bytes
  // from being delivered here. This is the file's third read, so it succeeds.
  ASSERT_TRUE(reader.ReadNext(got).ok());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + 1));
}

}  // namespace
}  // namespace quarlex
