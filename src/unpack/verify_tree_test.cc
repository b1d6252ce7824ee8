/*
 * Checks VerifyTree, and the StreamEntry decoder it can be compared with, against archives and
 * files that exist only in memory. The tree tests build archive images with BuildArchive, put them
 * in a MemoryTree beside the files an unpack would have left, run VerifyTree through the
 * file-service interface, and mostly flatten the report to text so that kind, order, path and
 * wording are all compared. Two tests repeat their runs with several job counts, since thread
 * timing must not show in the result. The last test leaves trees aside and compares piecewise
 * decoding with decoding an entry whole.
 */
#include "unpack/verify_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/decompress.h"
#include "io/memory_file.h"
#include "testkit/strict_file_services.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

using testkit::DirEntry;
using testkit::FileEntry;

// '/' between components, whichever separator a path was built with.
std::string Slashes(std::string path) {
  // Put, PutArchive and the lookups of MemoryTree all pass paths through here, so a file stored as
  // 'c/d\a.txt' is found under 'c/d/a.txt'. Letter case is left alone, which the Windows rules
  // case below depends on.
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// A directory in memory: regular files by path ('/' between components,
// as the file services accept either separator). Verifying only reads:
// every call that would write, or ask for space, fails the test.
class MemoryTree : public testkit::StrictFileServices {
 public:
  // Keys must be in the form Slashes gives, because the lookups convert their argument before
  // searching. Code that writes to the map directly, as PutArchive does, has to convert the key
  // itself.
  std::map<std::string, std::vector<uint8_t>> files;

  void Put(const std::string& path, std::string_view content) {
    files[Slashes(path)] = std::vector<uint8_t>(content.begin(), content.end());
  }

  Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) override {
    auto it = files.find(Slashes(path));
    if (it == files.end()) return Error{"open", path, "No such file or directory"};
    return std::unique_ptr<ReadableFile>(new MemoryReadableFile(it->second, path));
  }
  // A path that is absent is a success holding a null reader here, while OpenForReading reports
  // the same absence as an error.
  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override {
    if (files.count(Slashes(path)) == 0) return std::unique_ptr<ReadableFile>();
    return OpenForReading(path);
  }
  // Absence is an empty optional, not an error. The map has no directories, so 'c/data' is
  // reported absent even when files lie below it. With nothing but regular files in the map, the
  // flag has no bearing and is ignored.
  Result<std::optional<FileInfo>> Inspect(const std::string& path, bool) override {
    auto it = files.find(Slashes(path));
    if (it == files.end()) return std::optional<FileInfo>();
    FileInfo info;
    info.kind = FileInfo::Kind::kRegular;
    info.size = static_cast<int64_t>(it->second.size());
    return std::optional(info);
  }
};

void PutArchive(MemoryTree& tree, const std::string& path,
                const std::vector<WriterEntry>& entries) {
  auto image = BuildArchive(entries);
  // A failed ASSERT returns from this helper alone: the calling test is marked failed but runs on
  // without the archive.
  ASSERT_TRUE(image.ok());
  tree.files[Slashes(path)] = *image;
}

VerifyTreeOptions WithRules(NameRules rules) {
  VerifyTreeOptions options;
  options.rules = rules;
  return options;
}

// One line per difference: kind, archive, path, detail.
std::string Describe(const TreeReport& report) {
  // Kinds are printed as the enumerators' numbers: in the expected texts 0 marks a missing file, 1
  // a differing one and 2 an entry left unchecked, so reordering the enumerators breaks them. An
  // empty detail still leaves the space before the line end, as in '0 data.grf c/data/gone.txt '.
  std::string s;
  for (const TreeDifference& d : report.differences) {
    s += std::to_string(static_cast<int>(d.kind)) + " " + d.archive + " " +
         Slashes(d.path) + " " + d.detail + "\n";
  }
  return s;
}

struct TreeCase {
  const char* what;
  NameRules rules;
  std::string later_name;  // the later archive's spelling of data\later.txt
  std::string expected;    // Describe() of the report
  // Counts the paths compared, not the entries. In the first case data.grf's same, gone, size and
  // bytes plus the later archive's later.txt make 5: the overridden later.txt and the entry
  // without data add nothing.
  int files_checked;
};

TEST(VerifyTreeTest, FindsWhatIsMissingOrDifferent) {
  // The archives' other entries and the tree are the same in each case; the name rules and the
  // later archive's spelling vary. Under POSIX rules 'DATA' and 'data' are two directories, so
  // data.grf's 'old' is compared with the tree's 'new' and differs at byte 1, counted from 1.
  // Under Windows rules the later entry takes the path over, and its own spelling is looked up;
  // the in-memory tree tells case apart, so it comes out missing.
  const TreeCase cases[] = {
      {"a later archive holds the path last", NameRules::kPosix, "data/later.txt",
       "0 data.grf c/data/gone.txt \n"
       "1 data.grf c/data/size.txt size 8, the archive's 4\n"
       "1 data.grf c/data/bytes.txt content differs from byte 3\n",
       5},
      {"another spelling is another file under POSIX rules", NameRules::kPosix,
       "DATA\\later.txt",
       "0 data.grf c/data/gone.txt \n"
       "1 data.grf c/data/size.txt size 8, the archive's 4\n"
       "1 data.grf c/data/bytes.txt content differs from byte 3\n"
       "1 data.grf c/data/later.txt content differs from byte 1\n"
       "2 edata000.grf c/DATA/later.txt unpack fails on it: no directory entry makes its "
       "directory 'DATA': unpacking into an empty directory fails here\n",
       5},
      {"and the same file under Windows rules", NameRules::kWindows, "DATA\\later.txt",
       "0 data.grf c/data/gone.txt \n"
       "1 data.grf c/data/size.txt size 8, the archive's 4\n"
       "1 data.grf c/data/bytes.txt content differs from byte 3\n"
       "0 edata000.grf c/DATA/later.txt \n",
       5},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryTree tree;
    PutArchive(tree, "c/data.grf",
               {DirEntry("data"), FileEntry("data\\same.txt", "same"),
                FileEntry("data\\gone.txt", "gone"), FileEntry("data\\size.txt", "four"),
                FileEntry("data\\bytes.txt", "abcd"), FileEntry("empty", ""),
                FileEntry("data\\later.txt", "old")});
    PutArchive(tree, "c/edata000.grf", {FileEntry(c.later_name, "new")});
    // A name outside the probed series: it must not turn up in the list of archives or in the
    // count.
    PutArchive(tree, "c/notprobed.grf", {FileEntry("x", "x")});
    // Neither gone.txt nor empty is put in the tree, yet gone.txt alone is expected as missing,
    // since an entry without data leaves no file. In bytes.txt 'abXd' against 'abcd' first differs
    // at the third byte.
    tree.Put("c/data/same.txt", "same");
    tree.Put("c/data/size.txt", "fourteen");
    tree.Put("c/data/bytes.txt", "abXd");
    tree.Put("c/data/later.txt", "new");

    auto report = VerifyTree("c/", tree, nullptr, WithRules(c.rules));
    ASSERT_TRUE(report.ok()) << report.error().ToString();
    EXPECT_EQ(report->archives, (std::vector<std::string>{"data.grf", "edata000.grf"}));
    EXPECT_EQ(report->files_checked, c.files_checked);
    EXPECT_EQ(Describe(*report), c.expected);
    // The Result's ok() says that the comparison could be made; the report's own ok() says whether
    // the tree matched.
    EXPECT_FALSE(report->ok());
  }
}

TEST(VerifyTreeTest, NamesUnpackRefusesAreReportedAndAMatchingTreeIsOk) {
  MemoryTree tree;
  PutArchive(tree, "c/data.grf", {FileEntry("a.txt", "a")});
  tree.Put("c/a.txt", "a");
  auto clean = VerifyTree("c/", tree, nullptr, WithRules(NameRules::kPosix));
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->ok()) << Describe(*clean);
  EXPECT_EQ(clean->files_checked, 1);

  // The tree is not changed, so the one difference expected must come from the new archive's name,
  // while a.txt still matches.
  PutArchive(tree, "c/gdata000.grf", {FileEntry("..\\up.txt", "up")});
  auto refused = VerifyTree("c/", tree, nullptr, WithRules(NameRules::kPosix));
  ASSERT_TRUE(refused.ok());
  ASSERT_EQ(refused->differences.size(), 1u);
  EXPECT_EQ(refused->differences[0].kind, TreeDifference::Kind::kUnchecked);
  // The name keeps the stored spelling with its backslash, unlike the path, which is built for the
  // system.
  EXPECT_EQ(refused->differences[0].name, "..\\up.txt");
  EXPECT_NE(refused->differences[0].detail.find("unpack refuses"), std::string::npos);
}

TEST(VerifyTreeTest, ComparesUnderAnotherTargetDirectory) {
  MemoryTree tree;
  PutArchive(tree, "c/data.grf", {FileEntry("a.txt", "a"), FileEntry("b.txt", "b")});
  tree.Put("c/a.txt", "a");
  tree.Put("c/b.txt", "b");
  tree.Put("out/a.txt", "a");
  VerifyTreeOptions options = WithRules(NameRules::kPosix);
  // Archives are still read from 'c/'. b.txt exists there but not under 'out/', so a comparison
  // that looked beside the archives would wrongly find it.
  options.target_directory = "out/";
  auto report = VerifyTree("c/", tree, nullptr, options);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(Describe(*report), "0 data.grf out/b.txt \n");
}

TEST(VerifyTreeTest, NoArchivesIsNotOkAndAnUnreadableTableIsTheError) {
  MemoryTree tree;
  // Finding no archive is no error of the comparison, but it must not pass for a match either: the
  // Result holds a report whose ok() is false. An archive whose table cannot be read fails the
  // Result itself.
  auto none = VerifyTree("c/", tree, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->ok());
  tree.Put("c/data.grf", "not an archive");
  EXPECT_FALSE(VerifyTree("c/", tree, nullptr).ok());

  // Of several unreadable tables, the first in probe order is the error,
  // whichever thread read it.
  struct Case {
    const char* what;
    std::vector<std::string> unreadable;  // the rest are archives
    const char* named;                    // in the error
  };
  // In the second case the list names gdata002 first, but probing goes by number, so edata001
  // comes earlier and is the one the error must name.
  const Case cases[] = {
      {"a later archive", {"c/edata000.grf"}, "c/edata000.grf"},
      {"two later ones", {"gdata002.grf", "c/edata001.grf"}, "c/edata001.grf"},
      {"the first and a later one", {"c/data.grf", "c/jdata000.grf"}, "c/data.grf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryTree several;
    for (const char* archive : {"c/data.grf", "c/edata000.grf", "c/jdata000.grf",
                                "c/edata001.grf", "c/gdata002.grf"}) {
      PutArchive(several, archive, {FileEntry("a.txt", archive)});
    }
    for (const std::string& path : c.unreadable) {
      // A name given without its directory gets it here: 'gdata002.grf' becomes 'c/gdata002.grf'.
      // Put then overwrites the archive image stored under that path.
      several.Put(path.rfind("c/", 0) == 0 ? path : "c/" + path, "not an archive");
    }
    // One job reads the tables in order; with eight, a later table may fail first, and the same
    // archive must still be named.
    for (int jobs : {1, 8}) {
      SCOPED_TRACE(jobs);
      VerifyTreeOptions options;
      options.jobs = jobs;
      auto report = VerifyTree("c/", several, nullptr, options);
      ASSERT_FALSE(report.ok());
      EXPECT_NE(report.error().ToString().find(c.named), std::string::npos)
          << report.error().ToString();
    }
  }
}

// Stored byte 0x80 as the POSIX converter leaves a byte it cannot convert.
class EscapingConverter : public NameConverter {
 public:
  std::string ToSystem(std::string_view text) override {
    std::string out;
    for (char c : text) {
      // Without the cast, a signed char would hold this byte as -128 and never equal 0x80. The
      // three characters written are the same as a stored literal '%80', which is how two distinct
      // names come to share a path in the test below.
      if (static_cast<unsigned char>(c) == 0x80) {
        out += "%80";
      } else {
        out += c;
      }
    }
    return out;
  }
  std::string ToLogText(std::string_view text) override { return ToSystem(text); }
  std::string SystemToLogText(std::string_view text) override {
    return std::string(text);
  }
  Result<std::string> ToArchive(std::string_view text) override {
    return std::string(text);
  }
};

TEST(VerifyTreeTest, EntriesUnpackingFailsOnAreUncheckedNotMissing) {
  MemoryTree tree;
  // Entry 0 makes both 'd' and 'd\b', so edata000's 'd\later.txt' has its directory. Entries 1 and
  // 2 both become 'd/b/%80.txt', and nothing makes 'sub'. None of these three files is in the
  // tree, so a plain lookup would call them missing. That leaves ok.txt and d/later.txt as the 2
  // files checked.
  PutArchive(tree, "c/data.grf",
             {DirEntry("d\\b"), FileEntry("d\\b\\\x80.txt", "x"),
              FileEntry("d\\b\\%80.txt", "y"), FileEntry("sub\\a.txt", "a"),
              FileEntry("ok.txt", "ok")});
  // A later archive may use the directories an earlier one made.
  PutArchive(tree, "c/edata000.grf", {FileEntry("d\\later.txt", "l")});
  tree.Put("c/ok.txt", "ok");
  tree.Put("c/d/later.txt", "l");
  EscapingConverter names;
  auto report = VerifyTree("c/", tree, &names, WithRules(NameRules::kPosix));
  ASSERT_TRUE(report.ok()) << report.error().ToString();
  EXPECT_EQ(
      Describe(*report),
      "2 data.grf c/d/b/%80.txt unpack fails on it: entries 1 'd\\b\\\x80.txt' and 2 "
      "'d\\b\\%80.txt' are distinct names that both become this path: one would "
      "replace the other; unpack refuses the archive\n"
      "2 data.grf c/d/b/%80.txt unpack fails on it: entries 1 'd\\b\\\x80.txt' and 2 "
      "'d\\b\\%80.txt' are distinct names that both become this path: one would "
      "replace the other; unpack refuses the archive\n"
      "2 data.grf c/sub/a.txt unpack fails on it: no directory entry makes its "
      "directory 'sub': unpacking into an empty directory fails here\n");
  EXPECT_EQ(report->files_checked, 2);
}

// Everything a comparison reports and calls back, for comparing runs.
std::string TraceVerify(MemoryTree& tree, int jobs, int stop_after) {
  VerifyTreeOptions options = WithRules(NameRules::kPosix);
  options.jobs = jobs;
  // Both callbacks append to this one string, so the order of questions and file notices relative
  // to each other is compared too. They take no lock, which relies on VerifyTree making its calls
  // one at a time.
  std::string trace;
  int asked = 0;
  options.keep_going = [&] {
    trace += "keep_going\n";
    // A negative limit never stops the run. Otherwise the first stop_after questions are answered
    // yes: with 120, the 121st gets no, and with 0 the very first does.
    return stop_after < 0 || ++asked <= stop_after;
  };
  options.on_file = [&](const std::string& archive, const std::string& name, int64_t done,
                        int64_t total) {
    trace += archive + " " + name + " " + std::to_string(done) + "/" +
             std::to_string(total) + "\n";
  };
  auto report = VerifyTree("c/", tree, nullptr, options);
  if (!report.ok()) return trace + report.error().ToString();
  return trace + Describe(*report) + std::to_string(report->files_checked) + " " +
         std::to_string(report->stopped);
}

TEST(VerifyTreeTest, ThreadsGiveWhatOneThreadGives) {
  MemoryTree tree;
  std::vector<WriterEntry> first = {DirEntry("d")}, second = {DirEntry("e")};
  std::string big;
  // Over 600 KiB of text, used for the entries with i % 50 == 7 (7, 57, 107 and so on), so that a
  // few long files stand among many short ones and threads finish out of order.
  for (int i = 0; big.size() < 600 * 1024; ++i)
    big += "row " + std::to_string(i % 311) + "\n";
  for (int i = 0; i < 300; ++i) {
    const std::string content =
        std::to_string(i) + (i % 50 == 7 ? big : std::string(i, 'q'));
    const std::string name = "d\\" + std::to_string(i) + ".txt";
    (i % 3 == 0 ? second : first)
        .push_back(FileEntry(i % 3 == 0 ? "e\\" + name : name, content));
    const std::string path = i % 3 == 0 ? "c/e/d/" + std::to_string(i) + ".txt"
                                        : "c/d/" + std::to_string(i) + ".txt";
    if (i % 7 == 1) continue;  // missing
    std::string there = content;
    // Flipping one bit in the middle keeps the size, so the bytes themselves have to be compared.
    // The content starts with the number and is never empty, so the index is valid.
    if (i % 11 == 2) there[there.size() / 2] ^= 1;  // different
    tree.Put(path, there);
  }
  // Paths written twice: by a later entry of the same archive, and by the
  // later archive; the tree holds the last one's content, or the first's.
  for (int i = 1; i < 300; i += 3) {
    // Files left out above stay out, or the missing ones would be filled in again. As an example,
    // 4 is even: the later archive replaces it and the tree gets 'replaced 4'. 10 is replaced
    // there too, but as a multiple of 5 its file keeps the first content and must be reported.
    if (i % 7 == 1) continue;
    const std::string name = "d\\" + std::to_string(i) + ".txt";
    const std::string path = "c/d/" + std::to_string(i) + ".txt";
    const std::string last = "replaced " + std::to_string(i);
    (i % 2 ? first : second).push_back(FileEntry(name, last));
    if (i % 5 != 0) tree.Put(path, last);
  }
  PutArchive(tree, "c/data.grf", first);
  PutArchive(tree, "c/edata000.grf", second);
  for (int stop_after : {-1, 0, 120, 250}) {
    SCOPED_TRACE(stop_after);
    const std::string one = TraceVerify(tree, 1, stop_after);
    // Two traces without any findings would also be equal, so the full run must show a content
    // difference and a line of kind 0.
    if (stop_after < 0) {
      ASSERT_NE(one.find("content differs"), std::string::npos);
      ASSERT_NE(one.find("\n0 "), std::string::npos);  // a missing file
    }
    for (int jobs : {2, 8}) {
      SCOPED_TRACE(jobs);
      EXPECT_EQ(TraceVerify(tree, jobs, stop_after), one);
    }
  }
}

TEST(StreamEntryTest, GivesTheDecodedBytesInPiecesAndFailsAsTheDecoderDoes) {
  std::string big;
  // Enough text that the decoder has to hand it over in more than one piece, which the count of
  // pieces checks.
  for (int i = 0; big.size() < 700 * 1024; ++i)
    big += "line " + std::to_string(i % 977) + "\n";
  WriterEntry cut = FileEntry("cut.bin", "");
  // Eight literals and a flag byte: 8 of the 50 bytes promised.
  cut.data = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00};
  cut.compressed = true;
  cut.size = 50;
  auto image = BuildArchive({FileEntry("big.txt", big), cut});
  ASSERT_TRUE(image.ok());
  MemoryReadableFile file(*image, "a.grf");
  auto entries = ReadArchiveDirectory(file, {}, {});
  ASSERT_TRUE(entries.ok());

  std::string streamed;
  int pieces = 0;
  Status s = StreamEntry(file, (*entries)[0], [&](std::span<const uint8_t> piece) {
    streamed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++pieces;
    return Status::Ok();
  });
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  EXPECT_EQ(streamed, big);
  EXPECT_GT(pieces, 1);

  const ArchiveEntry& bad = (*entries)[1];
  std::vector<uint8_t> input(static_cast<size_t>(bad.CompressedSize));
  ASSERT_TRUE(file.ReadAt(bad.Offset, input).ok());
  std::vector<uint8_t> output(static_cast<size_t>(bad.Size));
  // The failure of decoding in one go is the reference: streaming the same entry must give the
  // same reason. The sink below accepts everything, so it cannot be the source of the error.
  Status whole = DecompressEntry(input, output);
  ASSERT_FALSE(whole.ok());
  Status pieced =
      StreamEntry(file, bad, [](std::span<const uint8_t>) { return Status::Ok(); });
  ASSERT_FALSE(pieced.ok());
  EXPECT_EQ(pieced.error().reason, whole.error().reason);

  // A sink's failure ends the stream with that failure.
  Status refused = StreamEntry(file, (*entries)[0], [](std::span<const uint8_t>) {
    return Status(Error{"write", "out", "full"});
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().reason, "full");
}

}  // namespace
}  // namespace quarlex
