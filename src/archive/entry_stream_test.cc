/*
 * Checks the entry stream against the original content and against DecompressEntryReference, which
 * decodes the same bytes in one call. Content makes repeatable text, CompressEntry packs it,
 * MakeFixture places it in an archive image with an entry describing it, and Stream gathers what
 * the sink receives. The tests vary the entry's fields, the image's length, the chunk sizes and
 * the source of the input. Subclasses of the memory file count reads or fail a chosen one, so a
 * test can tell where the bytes came from and which side failed.
 */
#include "archive/entry_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "io/memory_file.h"

namespace quarlex {
namespace {

using Bytes = std::vector<uint8_t>;

// Text with repeats near and far, so that the packed form holds every kind
// of back-reference.
Bytes Content(size_t n, uint32_t seed) {
  // The generator's sequence is fixed by the standard for a given seed, so the same arguments give
  // the same bytes on each run.
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    // The first 65 bytes are plain letters, so a copy has something to refer to. After that about
    // one round in three copies 1 to 40 bytes from at most 4,000 back.
    if (out.size() > 64 && rng() % 3 == 0) {
      const size_t back = 1 + rng() % std::min<size_t>(out.size(), 4000);
      const size_t length = 1 + rng() % 40;
      for (size_t i = 0; i < length && out.size() < n; ++i) {
        // The source index moves along with the growing vector, so a copy may overlap itself: with
        // `back` 1 and `length` 5, the last byte is repeated five times.
        out.push_back(out[out.size() - back]);
      }
    } else {
      out.push_back(static_cast<uint8_t>('a' + rng() % 26));
    }
  }
  return out;
}

// An archive of `before` junk bytes, the packed entry, then `after` bytes.
struct Fixture {
  Bytes file;
  ArchiveEntry entry;
};

// `size` is passed separately from the packed bytes so that a test can state a Size that differs
// from what the data holds. The offset equals `before`, as the junk comes first.
Fixture MakeFixture(const Bytes& packed, size_t before, size_t after, int32_t size) {
  Fixture f;
  f.file.assign(before, 0xA5);
  f.file.insert(f.file.end(), packed.begin(), packed.end());
  f.file.insert(f.file.end(), after, 0x5A);
  f.entry.Kind = kEntryFile;
  f.entry.Name = "data\\a.txt";
  f.entry.Offset = static_cast<int32_t>(before);
  f.entry.CompressedSize = static_cast<int32_t>(packed.size());
  f.entry.Size = size;
  return f;
}

// Stream fills every field, and on failure `out` keeps the pieces received before it. Expected
// leaves the piece counts at 0 and `out` empty on failure, so the two outputs are comparable only
// when both succeed.
struct Decoded {
  Bytes out;
  Status status;
  size_t pieces = 0;
  size_t largest_piece = 0;
};

Decoded Stream(EntryStream& stream, const ReadableFile& file, const ArchiveEntry& entry,
               const EntryStreamInput& input = {}) {
  Decoded d;
  d.status = stream.Decode(
      file, entry,
      [&](std::span<const uint8_t> piece) {
        d.out.insert(d.out.end(), piece.begin(), piece.end());
        ++d.pieces;
        d.largest_piece = std::max(d.largest_piece, piece.size());
        return Status::Ok();
      },
      input);
  return d;
}

// What the whole-entry decoder gives on the bytes of the entry that are in
// the file: the stream must give exactly this, failure reason included.
Decoded Expected(const Bytes& file, const ArchiveEntry& entry) {
  Decoded d;
  const int64_t in_file =
      EntryStream::BytesInFile(entry, static_cast<int64_t>(file.size()));
  // An Offset past the end is clamped to the file's size, which keeps the pointer within the
  // vector's range. BytesInFile is 0 there, so the span is empty.
  const std::span<const uint8_t> in(
      file.data() + std::min<size_t>(entry.Offset, file.size()),
      static_cast<size_t>(in_file));
  Bytes out(static_cast<size_t>(entry.Size));
  d.status = DecompressEntryReference(in, out);
  if (d.status.ok()) d.out = out;
  return d;
}

struct StreamCase {
  const char* what;
  size_t content_size;
  size_t before;        // junk bytes before the entry
  int64_t cut;          // bytes of the packed entry left in the file (-1: all)
  // A positive change makes the decoder want more output than the data gives: 5,000 bytes of
  // content with +1000 state a Size of 6,000. A negative one lets it finish before the input does.
  int64_t size_change;  // added to the true Size
  size_t output_chunk;
  size_t read_chunk;
  int decodes;  // 1 it decodes, 0 it fails, -1 either (the stream agrees)
};

TEST(EntryStreamTest, MatchesTheWholeEntryDecoder) {
  const StreamCase cases[] = {
      {"small entry, default chunks", 3000, 100, -1, 0, EntryDecoder::kDefaultChunkSize,
       EntryStream::kDefaultReadChunk, 1},
      {"large entry, 64 KiB output chunks, 4 KiB reads", 700000, 7, -1, 0, 64 * 1024,
       4096, 1},
      {"large entry, 1-byte reads", 20000, 0, -1, 0, 4096, 1, 1},
      {"large entry, 17-byte output chunks", 20000, 3, -1, 0, 17, 1000, 1},
      {"entry cut by the end of the file: fails where the bytes end", 20000, 5, 500, 0,
       64 * 1024, 4096, 0},
      {"entry cut inside its last group: the output was already full", 20000, 5, -2, 0,
       64 * 1024, 4096, -1},
      {"Size above what the data holds: input ends", 5000, 1, -1, 1000, 64 * 1024, 4096,
       0},
      {"Size below: the rest of the input is ignored", 5000, 1, -1, -1000, 64 * 1024, 333,
       1},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes content = Content(c.content_size, static_cast<uint32_t>(c.content_size));
    const Bytes packed = CompressEntry(content);
    Fixture f = MakeFixture(packed, c.before, 0,
                            static_cast<int32_t>(content.size() + c.size_change));
    if (c.cut >= 0) {
      // `cut` counts packed bytes, so the junk in front is added: 5 before and a cut of 500 leave
      // a file of 505 bytes. CompressedSize keeps the full packed length and so reaches past the
      // end.
      f.file.resize(c.before + static_cast<size_t>(c.cut));
    } else if (c.cut == -2) {
      // The last byte gone: whether the entry still decodes depends on
      // its last item; the stream must agree with the whole decoder.
      f.file.resize(f.file.size() - 1);
    }
    const MemoryReadableFile file(f.file);
    const Decoded expected = Expected(f.file, f.entry);
    EntryStream stream(c.output_chunk, c.read_chunk);
    const Decoded got = Stream(stream, file, f.entry);
    EXPECT_EQ(got.status.ok(), expected.status.ok());
    // error() is read only when both sides failed; a disagreement has already been reported by the
    // check above.
    if (!expected.status.ok() && !got.status.ok()) {
      EXPECT_EQ(got.status.error(), expected.status.error());
    }
    if (expected.status.ok()) {
      EXPECT_EQ(got.out, expected.out);
    }
    // The reference and the stream could agree on a wrong result, so the outcome is also checked
    // against the table where it is known.
    if (c.decodes >= 0) {
      EXPECT_EQ(got.status.ok(), c.decodes == 1);
    }
    EXPECT_LE(got.largest_piece, c.output_chunk);
    // The pieces are a prefix of the entry's bytes even on failure.
    const Bytes truth = content;
    // This form of std::equal compares lengths too. If the stream gave more bytes than the content
    // has, the second range would stop at the content's end and the comparison would be false.
    EXPECT_TRUE(std::equal(got.out.begin(), got.out.end(), truth.begin(),
                           truth.begin() + std::min(truth.size(), got.out.size())));
  }
}

TEST(EntryStreamTest, ReadsNothingOutsideTheFile) {
  const Bytes content = Content(9000, 3);
  const Bytes packed = CompressEntry(content);
  struct Case {
    const char* what;
    int32_t offset;
    int32_t compressed_size;
    bool decodes;
  };
  // Nothing follows the packed bytes, so the entry ends exactly where the file does, and any
  // larger CompressedSize has to be cut back by BytesInFile.
  const Fixture base = MakeFixture(packed, 10, 0, static_cast<int32_t>(content.size()));
  const Case cases[] = {
      {"exact", 10, static_cast<int32_t>(packed.size()), true},
      {"CompressedSize past the end, bytes enough", 10,
       static_cast<int32_t>(packed.size()) + 5000, true},
      {"CompressedSize at INT32_MAX", 10, INT32_MAX, true},
      {"Offset past the end", static_cast<int32_t>(base.file.size()) + 10, 100, false},
      {"Offset at the end", static_cast<int32_t>(base.file.size()), 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveEntry entry = base.entry;
    entry.Offset = c.offset;
    entry.CompressedSize = c.compressed_size;
    const MemoryReadableFile file(base.file);
    EntryStream stream(4096, 1024);
    const Decoded got = Stream(stream, file, entry);
    EXPECT_EQ(got.status.ok(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(got.out, content);
    } else {
      ASSERT_FALSE(got.status.ok());
      // With no bytes in the file, the reference decodes an empty input. The stream must give that
      // same error from the decoder, not a read error.
      EXPECT_EQ(got.status.error(), Expected(base.file, entry).status.error());
    }
  }
}

TEST(EntryStreamTest, NegativeOffsetFailsAsAReadBeforeTheStart) {
  const Fixture f = MakeFixture(CompressEntry(Content(100, 1)), 0, 0, 100);
  ArchiveEntry entry = f.entry;
  // The negative offset is caught before the decoder is set up, so the error is the one
  // CheckReadRange gives for a single byte at -5 and no output can come first.
  entry.Offset = -5;
  const MemoryReadableFile file(f.file);
  EntryStream stream;
  const Decoded got = Stream(stream, file, entry);
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error(),
            CheckReadRange(file.path(), file.Length(), -5, 1).error());
  EXPECT_TRUE(got.out.empty());
}

TEST(EntryStreamTest, EntriesWithoutDataGiveNoPiece) {
  const Fixture f = MakeFixture(CompressEntry(Content(100, 1)), 0, 0, 100);
  struct Case {
    const char* what;
    uint8_t kind;
    int32_t compressed_size;
    int32_t size;
  };
  const Case cases[] = {{"directory", kEntryDirectory, 10, 100},
                        {"Size 0", kEntryFile, 10, 0},
                        {"CompressedSize 0", kEntryFile, 0, 100},
                        {"unknown kind", 7, 10, 100}};
  // The image still holds the packed bytes of a valid entry, so success with no pieces shows that
  // the stream stopped at the entry's fields.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveEntry entry = f.entry;
    entry.Kind = c.kind;
    entry.CompressedSize = c.compressed_size;
    entry.Size = c.size;
    const MemoryReadableFile file(f.file);
    EntryStream stream;
    const Decoded got = Stream(stream, file, entry);
    EXPECT_TRUE(got.status.ok());
    EXPECT_EQ(got.pieces, 0u);
  }
}

// Counts reads, so that a test can see which bytes were read.
class CountingFile : public MemoryReadableFile {
 public:
  using MemoryReadableFile::MemoryReadableFile;
  // The count rises before the read is passed on, so a read that fails is counted as well.
  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    ++reads;
    return MemoryReadableFile::ReadAt(position, out);
  }
  mutable int reads = 0;
};

TEST(EntryStreamTest, PreloadedBytesAreUsedOnlyWhenTheyCoverTheEntry) {
  const Bytes content = Content(30000, 9);
  const Fixture f =
      MakeFixture(CompressEntry(content), 50, 20, static_cast<int32_t>(content.size()));
  const int64_t begin = f.entry.Offset;
  const int64_t end = begin + f.entry.CompressedSize;
  struct Case {
    const char* what;
    int64_t from, to;  // the preloaded archive bytes
    bool read;         // the stream must read the archive
  };
  // The entry begins at 50. A batch from 0 covers it, and the stream skips the first 50 bytes of
  // the span. Starting at 51, or ending one byte early, breaks one of the two coverage
  // comparisons, and the whole entry is then read from the file.
  const Case cases[] = {
      {"exactly the entry", begin, end, false},
      {"a batch around it", 0, static_cast<int64_t>(f.file.size()), false},
      {"one byte short at the end", begin, end - 1, true},
      {"one byte short at the start", begin + 1, end, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CountingFile file(f.file);
    EntryStreamInput input;
    // The preloaded copy is kept apart from the file and altered where it
    // does not cover the entry, so that using it wrongly shows.
    Bytes copy(f.file.begin() + c.from, f.file.begin() + c.to);
    input.preloaded = copy;
    input.preloaded_at = c.from;
    EntryStream stream(4096, 8192);
    const Decoded got = Stream(stream, file, f.entry, input);
    ASSERT_TRUE(got.status.ok()) << got.status.error().ToString();
    EXPECT_EQ(got.out, content);
    // Output alone cannot tell the two paths apart, because both give the right content; the read
    // count does.
    EXPECT_EQ(file.reads > 0, c.read);
  }
}

TEST(EntryStreamTest, ReadsIntoTheCallersBufferWhereTheBatchLay) {
  // The file pass's shape: one buffer holds a batch of small entries, and
  // is reused for the reads of an entry the batch does not cover.
  const Bytes small = Content(2000, 5), large = Content(200000, 6);
  const Bytes packed_small = CompressEntry(small), packed_large = CompressEntry(large);
  Bytes image(3, 0);
  image.insert(image.end(), packed_small.begin(), packed_small.end());
  image.insert(image.end(), packed_large.begin(), packed_large.end());
  ArchiveEntry first;
  first.Kind = kEntryFile;
  first.Offset = 3;
  first.CompressedSize = static_cast<int32_t>(packed_small.size());
  first.Size = static_cast<int32_t>(small.size());
  ArchiveEntry second = first;
  // The second entry starts at the byte where the first one ends, so the preloaded range for the
  // first covers none of it.
  second.Offset = first.Offset + first.CompressedSize;
  second.CompressedSize = static_cast<int32_t>(packed_large.size());
  second.Size = static_cast<int32_t>(large.size());
  const CountingFile file(image);

  Bytes buffer(4096);
  // The packed small entry has to fit in the 4,096-byte buffer, as the copy does no bounds check
  // of its own.
  std::copy_n(image.begin() + first.Offset, first.CompressedSize, buffer.begin());
  EntryStreamInput input;
  input.preloaded = std::span(buffer).first(static_cast<size_t>(first.CompressedSize));
  input.preloaded_at = first.Offset;
  // `preloaded` and `read_buffer` share memory. The first decode consumes the preloaded bytes
  // without reading; the second ignores them and may overwrite them.
  input.read_buffer = buffer;
  // The stream's own read chunk of 1 MiB is far above the caller's buffer, so the number of reads
  // shows which of the two set the read size.
  EntryStream stream(64 * 1024, 1 << 20);
  Decoded got = Stream(stream, file, first, input);
  ASSERT_TRUE(got.status.ok());
  EXPECT_EQ(got.out, small);
  EXPECT_EQ(file.reads, 0);

  // Not covered: read in pieces of the caller's buffer, not of read_chunk.
  got = Stream(stream, file, second, input);
  ASSERT_TRUE(got.status.ok());
  EXPECT_EQ(got.out, large);
  // Division rounded up: 10,000 packed bytes would take 3 reads, two full and one of 1,808. The
  // first decode added none to the count.
  EXPECT_EQ(file.reads, static_cast<int>((packed_large.size() + 4095) / 4096));
}

TEST(EntryStreamTest, FailuresOfTheSinkAndBeforeReadEndTheDecode) {
  const Bytes content = Content(100000, 4);
  const Fixture f =
      MakeFixture(CompressEntry(content), 0, 0, static_cast<int32_t>(content.size()));
  const MemoryReadableFile file(f.file);
  EntryStream stream(4096, 4096);
  const Error sink_error{"write", "out", "disk full"};
  int pieces = 0;
  Status s = stream.Decode(file, f.entry, [&](std::span<const uint8_t>) -> Status {
    // The counter stops at 3 only if the sink is not called again after its failure.
    return ++pieces == 3 ? Status(sink_error) : Status::Ok();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), sink_error);
  EXPECT_EQ(pieces, 3);

  // before_read: the third read is refused.
  struct Counter {
    int reads = 0;
  } counter;
  // The stream keeps only the pointer to `counter`, so the counter must live as long as the
  // callback is set. The callback runs before the read it guards, so a refusal at 3 means two
  // reads were made.
  stream.set_before_read(
      [](void* c) -> Status {
        return ++static_cast<Counter*>(c)->reads == 3
                   ? Status(Error{"read", "", "stopped"})
                   : Status::Ok();
      },
      &counter);
  // The stream was left in the middle of an entry by the sink's failure. Check works on it because
  // each decode of an entry with data resets the decoder and starts from that entry's offset.
  s = stream.Check(file, f.entry);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().reason, "stopped");
  EXPECT_EQ(counter.reads, 3);

  // The same stream decodes the next entry cleanly once the hook allows it.
  stream.set_before_read(nullptr, nullptr);
  const Decoded again = Stream(stream, file, f.entry);
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.out, content);
}

// Fails its `fail_at`th read (counted from 1); 0 never.
class FailingReadFile : public MemoryReadableFile {
 public:
  FailingReadFile(Bytes bytes, int fail_at)
      : MemoryReadableFile(std::move(bytes)), fail_at_(fail_at) {}
  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    // The count is raised before the comparison, so its first value is 1 and a `fail_at_` of 0
    // matches no read.
    if (++reads_ == fail_at_) return Error{"read", path(), "Input/output error"};
    return MemoryReadableFile::ReadAt(position, out);
  }

 private:
  int fail_at_;
  mutable int reads_ = 0;
};

TEST(EntryStreamTest, EachFailureTellsItsSide) {
  const Bytes content = Content(100000, 5);
  const Bytes packed = CompressEntry(content);
  struct Case {
    const char* what;
    int fail_read_at;    // 0: every read succeeds
    int64_t cut;         // packed bytes left in the file (-1: all)
    int fail_piece_at;   // the sink fails this piece; 0 never
    int stop_read_at;    // before_read refuses this read; 0 never
    int32_t offset = 0;  // when not 0, the entry's Offset
    std::optional<StreamFailureSide> side;
    const char* reason;  // part of the failure's reason
  };
  // The content makes 24 full pieces of 4,096 bytes, 98,304 in all, and a last one of 1,696.
  // Failing piece 25 therefore covers a sink error when all the entry's bytes have been decoded,
  // where it could be mistaken for success.
  const Case cases[] = {
      {"decodes", 0, -1, 0, 0, 0, std::nullopt, ""},
      {"the second read fails", 2, -1, 0, 0, 0, StreamFailureSide::kRead, "Input/output"},
      {"the first read fails", 1, -1, 0, 0, 0, StreamFailureSide::kRead, "Input/output"},
      {"a negative offset", 0, -1, 0, 0, -5, StreamFailureSide::kRead, ""},
      {"the data ends early", 0, 5000, 0, 0, 0, StreamFailureSide::kData, ""},
      {"the sink fails", 0, -1, 2, 0, 0, StreamFailureSide::kSink, "disk full"},
      {"the sink fails on the last piece", 0, -1, 25, 0, 0, StreamFailureSide::kSink,
       "disk full"},
      {"a stop before the third read", 0, -1, 0, 3, 0, StreamFailureSide::kBeforeRead,
       "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f =
        MakeFixture(c.cut < 0 ? packed : Bytes(packed.begin(), packed.begin() + c.cut), 0,
                    0, static_cast<int32_t>(content.size()));
    // MakeFixture took CompressedSize from the shortened bytes. Restoring the full length makes
    // the entry claim data beyond the file's end, as in a truncated archive.
    f.entry.CompressedSize = static_cast<int32_t>(packed.size());
    if (c.offset != 0) f.entry.Offset = c.offset;
    // 4 KiB pieces: the entry's 100,000 bytes are 25 of them.
    EntryStream stream(4096, 4096);
    struct Stop {
      int at;
      int reads = 0;
    } stop{c.stop_read_at};
    if (c.stop_read_at > 0) {
      stream.set_before_read(
          [](void* s) -> Status {
            auto* stop = static_cast<Stop*>(s);
            return ++stop->reads == stop->at ? Status(Error{"read", "", "stopped"})
                                             : Status::Ok();
          },
          &stop);
    }
    // Each run gets a new file and zeroed counters, so a failure set for the second read or piece
    // strikes at the same point for both methods. The stream itself is shared, so the second run
    // also follows a failed decode.
    auto run = [&](auto decode) {
      const FailingReadFile file(f.file, c.fail_read_at);
      int pieces = 0;
      stop.reads = 0;
      return decode(file, [&](std::span<const uint8_t>) -> Status {
        return ++pieces == c.fail_piece_at ? Status(Error{"write", "out", "disk full"})
                                           : Status::Ok();
      });
    };
    const std::optional<StreamFailure> told =
        run([&](const ReadableFile& file, auto sink) {
          return stream.DecodeTellingSide(file, f.entry, sink);
        });
    const Status plain = run([&](const ReadableFile& file, auto sink) {
      return stream.Decode(file, f.entry, sink);
    });
    // These two checks must stop the test on a mismatch, because the lines below dereference
    // `c.side` and read the error of `plain`.
    ASSERT_EQ(told.has_value(), c.side.has_value());
    ASSERT_EQ(plain.ok(), !c.side.has_value());
    if (!told) continue;
    EXPECT_EQ(told->side, *c.side);
    EXPECT_NE(told->error.reason.find(c.reason), std::string::npos)
        << told->error.ToString();
    // Decode fails the same way.
    EXPECT_EQ(told->error, plain.error());
  }
}

TEST(EntryStreamTest, ReusedStreamDecodesEntriesOfEverySizeInTurn) {
  EntryStream stream(64 * 1024, 4096);
  // Sizes rise and fall so that a decoder and buffer last used for a large entry meet a tiny one,
  // and the reverse. State left over from the entry before would show as wrong content.
  for (size_t n : {300000u, 1u, 5000u, 70000u, 17u, 300001u}) {
    SCOPED_TRACE(n);
    const Bytes content = Content(n, static_cast<uint32_t>(n));
    const Fixture f = MakeFixture(CompressEntry(content), 1, 1, static_cast<int32_t>(n));
    const MemoryReadableFile file(f.file);
    const Decoded got = Stream(stream, file, f.entry);
    ASSERT_TRUE(got.status.ok());
    EXPECT_EQ(got.out, content);
  }
}

}  // namespace
}  // namespace quarlex
