/*
 * Builds the table of hostile archives that the tests run, one row per trick, each holding a
 * recipe for the archive bytes, the tree that lies there beforehand and the end the run must come
 * to. Most rows have the ordinary writer make a good archive and then overwrite single fields
 * through Image; the others hand the writer odd names, kinds or raw streams. Recipes are stored as
 * functions and run only when a test asks, so the table itself holds few large archives. Whatever
 * a row does not list in files, directories or expand is expected to stay unchanged, so a file
 * left out of a failing row is itself a check. MakeCases runs once, and TestBedCases hands out the
 * rows that are not for measuring only.
 */
#include "tests/hostile/hostile_archives.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "testkit/test_tree.h"

namespace quarlex::hostile {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

WriterEntry File(std::string name, std::string_view content) {
  return testkit::FileEntry(std::move(name), content);
}
WriterEntry Dir(std::string name) { return testkit::DirEntry(std::move(name)); }

// A file entry whose stream is stored as given, with `size` as its length.
WriterEntry Stream(std::string name, Bytes stream, int32_t size) {
  // With compressed set, data counts as an already encoded stream, so the length it should decode
  // to cannot be worked out from it. The size passed in may therefore contradict the stream, which
  // many rows depend on.
  WriterEntry e;
  e.name = std::move(name);
  e.kind = 1;
  e.data = std::move(stream);
  e.compressed = true;
  e.size = size;
  return e;
}

// The content is a valid file entry and only the kind byte differs, so a reader that took such an
// entry for a file would write it and the row would notice.
WriterEntry OfKind(std::string name, uint8_t kind, std::string_view content) {
  WriterEntry e = File(std::move(name), content);
  e.kind = kind;
  return e;
}

Bytes Build(const std::vector<WriterEntry>& entries, const WriterOptions& options = {}) {
  return testkit::BuiltArchive(entries, options);
}

// An archive image whose fields are changed in place after the writer made
// it: what a hostile archive is.
class Image {
 public:
  explicit Image(Bytes bytes) : bytes_(std::move(bytes)) {}

  // The footer is the last 9 bytes: the table offset in its first four, low byte first, and the
  // entry count in the two bytes that start 3 from the end. It is found from the current size, so
  // once something is appended behind it this and every setter would look in the wrong place.
  int32_t TableOffset() const { return Load32(bytes_.size() - 9); }
  // Where record `index` begins, walking the table as written.
  size_t Record(int index) const {
    // A record takes 15 bytes plus its name, whose length is its first byte; the data offset sits
    // at +2, the compressed size at +6 and the size at +10. For a table of a.txt and b.txt, record
    // 1 begins 15 + 5 = 20 bytes after record 0. The walk trusts the current table offset and name
    // lengths, so change those after the fields of later records.
    size_t at = static_cast<size_t>(TableOffset());
    for (int i = 0; i < index; ++i) at += 15 + bytes_.at(at);
    return at;
  }
  int32_t OffsetOf(int index) const { return Load32(Record(index) + 2); }
  int32_t CompressedSizeOf(int index) const { return Load32(Record(index) + 6); }
  // A copy, so it can be put back after Truncate has cut the original away.
  Bytes Footer() const { return Bytes(bytes_.end() - 9, bytes_.end()); }

  // Only the length byte changes; the name's bytes stay as they are. Every later record then
  // appears to begin somewhere else, for Record as well as for a reader.
  Image& SetNameLength(int index, uint8_t v) {
    bytes_.at(Record(index)) = v;
    return *this;
  }
  Image& SetOffset(int index, int32_t v) {
    Store32(Record(index) + 2, v);
    return *this;
  }
  Image& SetCompressedSize(int index, int32_t v) {
    Store32(Record(index) + 6, v);
    return *this;
  }
  Image& SetSize(int index, int32_t v) {
    Store32(Record(index) + 10, v);
    return *this;
  }
  // Afterwards Record walks from the new offset, so any record must be edited before this call.
  Image& SetTableOffset(int32_t v) {
    Store32(bytes_.size() - 9, v);
    return *this;
  }
  Image& SetCount(uint16_t v) {
    // Takes an unsigned value so that rows can write bit patterns such as 0xFFFF, which the field
    // holds as -1; the cast keeps the bits.
    testkit::StoreInt16At(bytes_, bytes_.size() - 3, static_cast<int16_t>(v));
    return *this;
  }
  // Bytes between the table and the footer, which no reader looks at.
  Image& InsertBeforeFooter(const Bytes& extra) {
    // The table lies before the insertion point, so its stored offset still holds, and the footer
    // remains the last 9 bytes.
    bytes_.insert(bytes_.end() - 9, extra.begin(), extra.end());
    return *this;
  }
  Image& Append(const Bytes& extra) {
    bytes_.insert(bytes_.end(), extra.begin(), extra.end());
    return *this;
  }
  Image& Truncate(size_t length) {
    // Cuts the footer off first, since it is at the end. A row that wants a readable footer has to
    // save it beforehand and append it again.
    bytes_.resize(length);
    return *this;
  }

  size_t size() const { return bytes_.size(); }
  // Moves the bytes out, so it must be the last call on an image.
  Bytes Take() { return std::move(bytes_); }

 private:
  int32_t Load32(size_t at) const { return testkit::LoadInt32At(bytes_, at); }
  void Store32(size_t at, int32_t value) { testkit::StoreInt32At(bytes_, at, value); }
  Bytes bytes_;
};

// The content of first.txt, the entry before the bad one. Finding it on disk shows that the run
// got as far as the bad entry and failed there, not earlier.
constexpr char kFirst[] = "first file";
// Lies under the bad entry's name before the run. Because the row does not list that file as
// changed, a truncated, emptied or partly written target shows up as a difference.
constexpr char kKeep[] = "the user's own file, which must survive";

// An archive whose middle entry is the bad one: the file before it must be
// written, the one after it never.
std::vector<WriterEntry> Around(WriterEntry bad) {
  // The bad entry is record 1, the index that the damage functions for these archives use.
  return {File("first.txt", kFirst), std::move(bad), File("last.txt", "last")};
}

HostileCase RefusedFileName(std::string test_name, std::string entry_name,
                            std::string reason, NameRules rules = NameRules::kPosix) {
  HostileCase c;
  c.name = std::move(test_name);
  c.about = "a file entry named '" + entry_name + "' is refused";
  // The name is captured by value because the recipe runs long after this function has returned,
  // and once for each run of the row.
  c.build = [entry_name] { return Build(Around(File(entry_name, "escaped!"))); };
  c.rules = rules;
  c.reason = std::move(reason);
  // Only the entry before the refused one is expected; last.txt is missing here on purpose, as its
  // appearance would mean that the run went on.
  c.files = {{"first.txt", kFirst}};
  return c;
}

HostileCase RefusedDirectoryName(std::string test_name, std::string entry_name,
                                 std::string reason) {
  HostileCase c;
  c.name = std::move(test_name);
  c.about = "a directory entry named '" + entry_name + "' is refused";
  // The bad directory comes first, and files stays empty: a refused directory name must end the
  // run before first.txt is written.
  c.build = [entry_name] { return Build({Dir(entry_name), File("first.txt", kFirst)}); };
  c.reason = std::move(reason);
  return c;
}

HostileCase AcceptedName(std::string test_name, std::string entry_name, std::string path,
                         NameRules rules = NameRules::kPosix) {
  HostileCase c;
  c.name = std::move(test_name);
  c.about = "a file entry named '" + entry_name + "' only looks unsafe";
  // A single entry is enough, since the run must succeed and write it under exactly the given
  // path.
  c.build = [entry_name] { return Build({File(entry_name, "fine")}); };
  c.rules = rules;
  c.unpacks = true;
  c.files = {{std::move(path), "fine"}};
  return c;
}

// A case whose archive is a good one damaged by `damage`.
HostileCase Damaged(std::string test_name, std::string about,
                    std::vector<WriterEntry> entries, std::function<void(Image&)> damage,
                    std::string reason) {
  HostileCase c;
  c.name = std::move(test_name);
  c.about = std::move(about);
  // The entries are moved into the recipe but only read there, so each call builds a new image and
  // damages it afresh. Running the row on one thread and then on four thus starts from the same
  // bytes.
  c.build = [entries = std::move(entries), damage = std::move(damage)] {
    Image image(Build(entries));
    damage(image);
    return image.Take();
  };
  c.reason = std::move(reason);
  return c;
}

// "d<number>", built by appending (GCC 12 at -O3 warns falsely about
// literal + std::string).
std::string Numbered(char prefix, int number) {
  std::string s(1, prefix);
  s += std::to_string(number);
  return s;
}

std::vector<HostileCase> MakeCases() {
  std::vector<HostileCase> cases;
  // Takes the row by value, so the blocks below can add a row, change a few fields and add it
  // again. Fields not set anew carry over to the next row until c = {} clears them.
  auto add = [&](HostileCase c) { cases.push_back(std::move(c)); };

  // --- Names that reach outside the client directory -----------------------
  add(RefusedFileName("DotDotFile", "..\\escape.txt", "'..' component"));
  add(RefusedFileName("DotDotSlashFile", "../escape.txt", "'..' component"));
  // Goes down one level and up two, so it ends one above the client directory. A check of the
  // first component alone would miss it.
  add(RefusedFileName("DotDotDeep", "a\\..\\..\\escape.txt", "'..' component"));
  add(RefusedFileName("DotDotMixedSeparators", "a/..\\../escape.txt", "'..' component"));
  // Stays inside once resolved, yet is refused: the rule concerns the component itself and not
  // where the path ends up.
  add(RefusedFileName("DotDotLast", "a\\..", "'..' component"));
  add(RefusedFileName("RootedBackslash", "\\tmp\\escape.txt", "rooted"));
  add(RefusedFileName("RootedSlash", "/tmp/escape.txt", "rooted"));
  add(RefusedFileName("UncShare", "\\\\server\\share\\escape.txt", "rooted"));
  add(RefusedFileName("DevicePathQuestion", "\\\\?\\C:\\escape.txt", "rooted"));
  add(RefusedFileName("DevicePathDot", "\\\\.\\PhysicalDrive0", "rooted"));
  // The drive rows run under POSIX rules, so a single letter and a colon are refused everywhere.
  // ColonOnPosix below marks the limit: in ab:c.txt two letters stand before the colon, and it is
  // accepted.
  add(RefusedFileName("DriveAbsolute", "C:\\escape.txt", "drive prefix"));
  add(RefusedFileName("DriveRelative", "c:escape.txt", "drive prefix"));
  add(RefusedDirectoryName("DotDotDirectory", "..", "'..' component"));
  add(RefusedDirectoryName("DotDotDirectoryDeep", "d\\..\\..\\up", "'..' component"));
  add(RefusedDirectoryName("RootedDirectory", "\\tmp\\made-by-archive", "rooted"));
  // What Windows would read as something else; refused under its rules.
  add(RefusedFileName("WindowsColon", "ab:c.txt", "':'", NameRules::kWindows));
  add(RefusedFileName("WindowsStream", "x.txt:hidden", "':'", NameRules::kWindows));
  add(RefusedFileName("WindowsDeviceCon", "CON", "reserved device name",
                      NameRules::kWindows));
  // The device name counts in any directory, in any case and with an extension behind it, so a
  // comparison with the whole path would not find it.
  add(RefusedFileName("WindowsDeviceNulExtension", "data\\nul.txt",
                      "reserved device name", NameRules::kWindows));
  add(RefusedFileName("WindowsDeviceCom1MixedCase", "Com1.tar.gz", "reserved device name",
                      NameRules::kWindows));
  // The space before the dot belongs to the part that is compared: "lpt9 " must still count as the
  // device.
  add(RefusedFileName("WindowsDeviceLpt9Space", "lpt9 .txt", "reserved device name",
                      NameRules::kWindows));
  add(RefusedFileName("WindowsDeviceComZero", "COM0.txt", "reserved device name",
                      NameRules::kWindows));
  add(RefusedFileName("WindowsDeviceLptZeroLowerCase", "data\\lpt0",
                      "reserved device name", NameRules::kWindows));
  // The test looks for the reason anywhere in the message, so this shorter text also matches the
  // longer wording that the next row asks for.
  add(RefusedFileName("WindowsTrailingDot", "report.", "ends in '.'",
                      NameRules::kWindows));
  add(RefusedFileName("WindowsTrailingSpace", "dir \\x.txt", "ends in '.' or ' '",
                      NameRules::kWindows));
  // Lookalikes that are ordinary names.
  add(AcceptedName("DotsInsideAName", "..x..", "..x.."));
  add(AcceptedName("DeviceNameOnPosix", "con.txt", "con.txt"));
  add(AcceptedName("ColonOnPosix", "ab:c.txt", "ab:c.txt"));
  // The counterpart of COM0.txt above: one digit makes a device name, two digits do not, so a
  // match on the first letters alone would refuse too much.
  add(AcceptedName("ComZeroZeroIsNoDevice", "COM00.txt", "COM00.txt",
                   NameRules::kWindows));

  // --- The archive being read ---------------------------------------------
  {
    HostileCase c;
    c.name = "EntryIsTheArchive";
    c.about = "a file entry named like the archive itself is refused";
    c.build = [] { return Build(Around(File("data.grf", "not an archive"))); };
    c.reason = "archive being read";
    c.files = {{"first.txt", kFirst}};
    add(c);
    // Keeps reason and files of the row before. The dot component, and below the doubled
    // separator, spell the same file differently, so comparing the names as text would let the
    // entry overwrite the archive while it is read.
    c.name = "EntryIsTheArchiveWithDotComponent";
    c.build = [] { return Build(Around(File(".\\data.grf", "not an archive"))); };
    add(c);
    c.name = "EntryIsTheArchiveWithDoubledSeparator";
    c.build = [] { return Build(Around(File(".\\\\data.grf", "not an archive"))); };
    add(c);
    c.name = "EntryIsTheArchiveInAnotherCase";
    c.about = "Windows finds the archive whatever the case";
    c.build = [] { return Build(Around(File("DATA.GRF", "not an archive"))); };
    // Needed for this row to be refused: under POSIX rules the same name is a separate file, as
    // ArchiveNameOnPosixIsCaseSensitive shows further down.
    c.rules = NameRules::kWindows;
    add(c);
    c = {};
    c.name = "ArchiveNamedLikeTheLog";
    c.about = "an archive named FS.log is never appended to as the log";
    c.archive_name = "FS.log";
    c.build = [] { return Build({File("a.txt", "a")}); };
    // No files are listed, so a.txt must not be written: the run has to stop before the first
    // entry.
    c.reason = "extraction log would be the archive being read";
    add(c);
    c = {};
    c.name = "ArchiveNameAsDirectory";
    c.about = "a directory entry named like the archive cannot replace it";
    c.build = [] {
      // The directory entry meets the archive, which is a file at that path, and the entry inside
      // it then needs a directory there. The run fails with first.txt written and the archive's
      // bytes as they were.
      return Build({File("first.txt", kFirst), Dir("data.grf"),
                    File("data.grf\\inside.txt", "x")});
    };
    c.reason = "could not create directory";
    c.files = {{"first.txt", kFirst}};
    add(c);
    c = {};
    c.name = "ArchiveNameOnPosixIsCaseSensitive";
    c.about = "under POSIX rules DATA.GRF is another file";
    c.build = [] { return Build({File("DATA.GRF", "another file")}); };
    c.unpacks = true;
    c.files = {{"DATA.GRF", "another file"}};
    add(c);
  }

  // --- Name lengths and zero bytes ----------------------------------------
  {
    // 251 + 4 = 255 bytes in a single component, which is also the longest file name that common
    // Linux file systems take.
    const std::string longest = testkit::Repeated("n", 251) + ".txt";
    HostileCase c;
    c.name = "Name255Bytes";
    c.about = "a name of 255 bytes, the most a record holds";
    c.build = [longest] { return Build({File(longest, "long")}); };
    c.unpacks = true;
    c.files = {{longest, "long"}};
    add(c);
    // 2 + 253 = 255 bytes again, now spread over a directory and a file. The archive separates
    // them with a backslash, the expected path with a slash.
    const std::string nested = "d\\" + testkit::Repeated("m", 253);
    c.name = "Name255BytesNested";
    c.build = [nested] { return Build({Dir("d"), File(nested, "nested")}); };
    c.files = {{"d/" + testkit::Repeated("m", 253), "nested"}};
    c.directories = {"d"};
    add(c);
    c = {};
    c.name = "ZeroByteCutsTheName";
    c.about = "a zero byte ends the name: what follows is never a path";
    c.build = [] {
      // The explicit length keeps the bytes behind the zero, which a plain literal would lose: 7
      // for cut.txt, the zero, 6 for the two steps up, 10 for escape.txt and the literal's own
      // closing zero make 25.
      return Build({File(std::string("cut.txt\0..\\..\\escape.txt", 25), "cut")});
    };
    c.unpacks = true;
    c.files = {{"cut.txt", "cut"}};
    add(c);
    c = {};
    c.name = "ZeroByteFirstLeavesNoName";
    c.about = "a name that is only a zero byte names the client directory";
    c.build = [] {
      // Two bytes, a zero and an x. Cut at the zero the name is empty, so the path is the client
      // directory itself and the system refuses to treat it as a file.
      return Build({File("first.txt", kFirst), File(std::string("\0x", 2), "x")});
    };
    c.reason = "Is a directory";
    c.files = {{"first.txt", kFirst}};
    add(c);
    c = {};
    c.name = "NameLengthPastTheEnd";
    c.about = "the last record's name runs past the end of the archive";
    c.build = [] {
      Image image(Build({File("a.txt", "a")}));
      // The name really has 5 bytes, and behind it come only the 9 of the footer, so a length of
      // 255 must reach past the end.
      image.SetNameLength(0, 255);
      return image.Take();
    };
    c.reason = "past the end";
    add(c);
  }

  // --- Offsets and sizes ---------------------------------------------------
  const std::vector<WriterEntry> kThree = Around(File("bad.bin", "bad data"));
  const std::map<std::string, std::string> kOnlyFirst = {{"first.txt", kFirst}};
  // Damages record 1 of a three-entry archive, with a file of the user's already at bad.bin. That
  // file is missing from the expected changes, so every row made here also checks that a failing
  // entry leaves its target whole.
  auto sized = [&](std::string name, std::string about,
                   std::function<void(Image&)> damage, std::string reason,
                   bool worst = false) {
    HostileCase c = Damaged(std::move(name), std::move(about), kThree, std::move(damage),
                            std::move(reason));
    c.files = kOnlyFirst;
    c.before = {{Existing::kFile, "bad.bin", kKeep}};
    c.worst = worst;
    add(std::move(c));
  };
  sized(
      "OffsetMinusOne", "data at offset -1", [](Image& i) { i.SetOffset(1, -1); },
      "negative");
  sized(
      "OffsetMinimum", "data at offset -2^31",
      [](Image& i) { i.SetOffset(1, INT32_MIN); }, "negative");
  sized(
      "OffsetPastTheEnd", "data that starts past the end",
      [](Image& i) { i.SetOffset(1, static_cast<int32_t>(i.size()) + 1); },
      "past the end");
  {
    // Only the bytes in the file are decoded, and the stream ends well
    // inside it: the size claimed past the end is no reason to refuse.
    HostileCase c = Damaged(
        "DataRunsPastTheEnd", "data that starts inside and is claimed to end outside",
        kThree, [](Image& i) { i.SetCompressedSize(1, static_cast<int32_t>(i.size())); },
        "");
    // With unpacks set, the empty reason is not looked at; all three entries must come out.
    c.unpacks = true;
    c.files = {{"first.txt", kFirst}, {"bad.bin", "bad data"}, {"last.txt", "last"}};
    add(std::move(c));
  }
  sized(
      "StreamRunsOutAtTheEnd",
      "data whose stream needs bytes past the end of "
      "the archive: its last two bytes, then nothing",
      [](Image& i) {
        // These two bytes are the high byte of the count and the footer's last byte. The count is
        // 3, so the first is 0 and serves as a flag byte for eight literals; one literal follows,
        // then the input is gone with 15 of the 16 bytes still wanted.
        i.SetOffset(1, static_cast<int32_t>(i.size()) - 2);
        i.SetCompressedSize(1, 100);
        i.SetSize(1, 16);
      },
      "input ends");
  sized(
      "OffsetAtTheEnd", "data that starts exactly at the end",
      [](Image& i) { i.SetOffset(1, static_cast<int32_t>(i.size())); }, "past the end");
  sized(
      "OffsetNear2To31",
      "offset and compressed size near 2^31, whose sum "
      "overflows 32 bits",
      [](Image& i) {
        // 2147483639 + 2147483647 is 4294967286, which wraps to -10 in 32 bits. A bounds check on
        // the wrapped sum would find it well below the archive's size and let it pass.
        i.SetOffset(1, INT32_MAX - 8);
        i.SetCompressedSize(1, INT32_MAX);
        i.SetSize(1, INT32_MAX);
      },
      "past the end", true);
  sized(
      "SizeNear2To31", "a 2 GiB entry claimed by a few compressed bytes",
      [](Image& i) { i.SetSize(1, INT32_MAX); }, "cannot be decoded", true);
  sized(
      "CompressedSizeNear2To31",
      "a 256 MiB stream claimed inside a tiny "
      "archive, for a 2 GiB entry",
      [](Image& i) {
        i.SetCompressedSize(1, 1 << 28);
        i.SetSize(1, INT32_MAX);
      },
      "cannot be decoded", true);
  sized(
      "SizeBeyondTheStream", "the stream ends before the output is full",
      [](Image& i) { i.SetSize(1, 64); }, "input ends");
  {
    HostileCase c;
    c.name = "ZeroAndNegativeSizesWriteNothing";
    c.about = "entries of size 0 or below leave the existing files alone";
    c.build = [] {
      Image image(
          Build({File("zero.bin", "zero"), File("empty.bin", "empty"),
                 File("negative.bin", "negative"), File("negative-compressed.bin", "nc"),
                 File("good.txt", "good")}));
      // Four entries, four ways to have nothing to write: size 0, compressed size 0, a negative
      // size and a negative compressed size. good.txt comes last to show that they are skipped and
      // do not end the run.
      image.SetSize(0, 0);
      image.SetCompressedSize(1, 0);
      image.SetSize(2, -5);
      image.SetCompressedSize(3, INT32_MIN);
      return image.Take();
    };
    c.before = {{Existing::kFile, "zero.bin", kKeep},
                {Existing::kFile, "empty.bin", kKeep},
                {Existing::kFile, "negative.bin", kKeep},
                {Existing::kFile, "negative-compressed.bin", kKeep}};
    c.unpacks = true;
    c.files = {{"good.txt", "good"}};
    add(c);
    c = {};
    c.name = "OffsetZero";
    c.about = "data at offset 0 takes in the byte before the first stream";
    c.build = [] {
      // The leading byte (0) becomes a flag byte of eight literals, and the
      // real flag byte the first literal.
      Image image(Build({Stream("z.bin", StoreEntry(ToBytes("bad data")), 8)}));
      image.SetOffset(0, 0);
      return image.Take();
    };
    c.unpacks = true;
    c.files = {{"z.bin", std::string("\0bad dat", 8)}};
    add(c);
    c = {};
    c.name = "SizeShorterThanTheStream";
    c.about = "an entry shorter than its stream keeps its first Size bytes";
    c.build = [] {
      Image image(Build({File("short.txt", "abcdefghijklmnop")}));
      // Output stops after 5 bytes although the stream still has more to give, so size is the
      // limit and the leftover input is no error.
      image.SetSize(0, 5);
      return image.Take();
    };
    c.unpacks = true;
    c.files = {{"short.txt", "abcde"}};
    add(c);
  }

  // --- The stream itself -------------------------------------------------
  auto stream_case = [&](std::string name, std::string about, Bytes stream, int32_t size,
                         std::string reason) {
    HostileCase c;
    c.name = std::move(name);
    c.about = std::move(about);
    // The bad stream stands between two good entries, so more bytes of the file follow it. The
    // rows that expect "input ends" therefore need the decoder to stop at the entry's compressed
    // size and not to read on into last.txt's data.
    c.build = [stream, size] { return Build(Around(Stream("bad.bin", stream, size))); };
    c.before = {{Existing::kFile, "bad.bin", kKeep}};
    c.reason = std::move(reason);
    c.files = kOnlyFirst;
    add(std::move(c));
  };
  // A flag byte describes the next eight items, lowest bit first, with 1 for a two-byte reference.
  // Here 0x01 makes the very first item a reference at distance 5 while no output exists yet.
  stream_case("BackReferenceBeforeTheStart",
              "the first item reaches 5 bytes back into nothing", {0x01, 0x05, 0x00}, 4,
              "before the start");
  // 0x08 has bit 3 set, so items 0 to 2 are literals and item 3 is the reference. With 3 bytes
  // written, distance 4 points to position -1, the nearest one that must be refused.
  stream_case("BackReferenceOneTooFar",
              "after three literals, a reference reaches four back",
              {0x08, 'a', 'b', 'c', 0x04, 0x00}, 6, "before the start");
  stream_case("BackReferenceFarthest", "distance 4095 after four bytes",
              {0x10, 'a', 'b', 'c', 'd', 0xFF, 0xFF}, 30, "before the start");
  stream_case("StreamEndsAfterALiteral", "three literals for a ten-byte entry",
              {0x00, 'a', 'b', 'c'}, 10, "input ends");
  // The first flag byte covers the eight letters. The second, 0x01, announces a reference, of
  // which only one byte is left, so the end must be checked inside an item as well as between
  // items.
  stream_case("StreamEndsInsideAReference", "a reference whose second byte is missing",
              {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01, 0x01}, 20,
              "input ends");
  // The ninth byte of output needs a new flag byte, which is the first thing found missing.
  stream_case("StreamEndsAtAFlagByte", "eight literals and no next flag byte",
              {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 9, "input ends");
  {
    HostileCase c;
    c.name = "TrailingGarbageInTheStream";
    c.about = "bytes after the stream's end are never decoded";
    c.build = [] {
      Bytes stream = CompressEntry(ToBytes("payload payload payload"));
      // Decoded, 0xFF bytes would be references reaching far before the start and would fail the
      // run. It succeeds only if decoding stops once the 23 bytes of text are out.
      stream.insert(stream.end(), 300, 0xFF);
      return Build({Stream("p.txt", stream, 23)});
    };
    c.unpacks = true;
    c.files = {{"p.txt", "payload payload payload"}};
    add(c);
    // This row and the next keep unpacks and files from the one above, as the same 23 bytes must
    // come out each time.
    c.name = "TrailingGarbageBeforeTheFooter";
    c.about = "bytes between the table and the footer are ignored";
    c.build = [] {
      Image image(Build({File("p.txt", "payload payload payload")}));
      image.InsertBeforeFooter(Bytes(5000, 0xEE));
      return image.Take();
    };
    add(c);
    c.name = "LeadingGarbage";
    c.about = "4096 bytes before the first entry's data";
    c.build = [] {
      WriterOptions options;
      options.leading_bytes = 4096;
      return Build({File("p.txt", "payload payload payload")}, options);
    };
    add(c);
  }
  {
    HostileCase c;
    c.name = "GarbageAfterTheFooter";
    c.about = "bytes appended after the footer hide it";
    c.build = [] {
      Image image(Build({File("p.txt", "payload")}));
      // The text is exactly 9 bytes, so it takes the footer's place: its first four letters give a
      // table offset of about 1.7 billion, far beyond the end.
      image.Append(ToBytes("appended!"));
      return image.Take();
    };
    c.reason = "read archive directory";
    add(c);
  }

  // --- Shared and overlapping data ----------------------------------------
  {
    HostileCase c;
    c.name = "SharedData";
    c.about = "two entries point at the same stream";
    c.build = [] {
      Image image(Build({File("one.txt", "shared bytes"), File("two.txt", "other")}));
      image.SetOffset(1, image.OffsetOf(0));
      image.SetCompressedSize(1, image.CompressedSizeOf(0));
      // The record of two.txt must take over the size too: its own is 5, the length of "other",
      // and would cut the shared 12 bytes short.
      image.SetSize(1, 12);
      return image.Take();
    };
    c.unpacks = true;
    c.files = {{"one.txt", "shared bytes"}, {"two.txt", "shared bytes"}};
    add(c);
    c = {};
    c.name = "OverlappingData";
    c.about = "an entry whose stream starts inside another's";
    c.build = [] {
      // Literals only: a flag byte before every eight bytes, so the second
      // group of the first stream is a stream of its own.
      const Bytes whole = StoreEntry(ToBytes("0123456789abcdef"));
      Image image(Build({Stream("whole.txt", whole, 16), Stream("tail.txt", {0x00}, 1)}));
      // The first stream is 18 bytes, two groups of a flag byte and eight literals. Starting 9
      // bytes in, with 9 bytes for 8 of output, reads the second group alone and gives 89abcdef.
      image.SetOffset(1, image.OffsetOf(0) + 9);
      image.SetCompressedSize(1, 9);
      image.SetSize(1, 8);
      return image.Take();
    };
    c.unpacks = true;
    c.files = {{"whole.txt", "0123456789abcdef"}, {"tail.txt", "89abcdef"}};
    add(c);
  }

  // --- Counts and the table ------------------------------------------------
  const std::vector<WriterEntry> kTwo = {File("a.txt", "a"), File("b.txt", "b")};
  // Works on two records of 20 bytes each with the footer right behind them; the reasons below
  // follow from that layout. No files are listed, so a table that cannot be read must leave
  // nothing written, not even the entries of its good records.
  auto table = [&](std::string name, std::string about,
                   std::function<void(Image&)> damage, std::string reason) {
    add(Damaged(std::move(name), std::move(about), kTwo, std::move(damage),
                std::move(reason)));
  };
  table(
      "CountZero", "an entry count of 0", [](Image& i) { i.SetCount(0); }, "entry count");
  table(
      "CountNegative", "an entry count of 0xFFFF (-1)",
      [](Image& i) { i.SetCount(0xFFFF); }, "entry count");
  table(
      "Count0x8000", "an entry count of 0x8000, one past 32767",
      [](Image& i) { i.SetCount(0x8000); }, "entry count");
  // 32767 is a permitted count, so the failure has to come from reading. Record 2 would start at
  // the footer, where 9 bytes are left, but its compressed size covers bytes 6 to 9 and needs a
  // tenth.
  table(
      "Count32767ForTwoRecords", "32767 entries claimed by a two-record table",
      [](Image& i) { i.SetCount(32767); }, "record 2 compressed size");
  table(
      "CountOneTooMany", "three entries claimed by a two-record table",
      [](Image& i) { i.SetCount(3); }, "read archive directory");
  table(
      "TableOffsetZero", "a table offset of 0", [](Image& i) { i.SetTableOffset(0); },
      "below 1");
  table(
      "TableOffsetNegative", "a table offset of -2^31",
      [](Image& i) { i.SetTableOffset(INT32_MIN); }, "below 1");
  table(
      "TableOffsetPastTheEnd", "a table offset near 2^31",
      [](Image& i) { i.SetTableOffset(INT32_MAX); }, "past the end of the");
  // Fails at the same field as the row with 32767 entries, for the same reason: 9 bytes remain and
  // the compressed size needs a tenth.
  table(
      "TableOffsetAtTheFooter", "a table that starts where the footer does",
      [](Image& i) { i.SetTableOffset(static_cast<int32_t>(i.size()) - 9); },
      "record 0 compressed size");
  table(
      "TableTruncated", "an archive cut in the middle of its table",
      [](Image& i) {
        // Taken before the cut, since afterwards the last 9 bytes belong to the table. The cut at
        // 20 keeps exactly record 0, so with the footer back in place the count of 2 promises a
        // record that is gone.
        const Bytes footer = i.Footer();
        i.Truncate(static_cast<size_t>(i.TableOffset()) + 20);
        i.Append(footer);
      },
      "read archive directory");
  {
    HostileCase c;
    c.name = "CountBelowTheRecords";
    c.about = "records past the count are never read";
    c.build = [] {
      Image image(Build({File("a.txt", "a"), File("b.txt", "b")}));
      // b.txt is intact in the archive, but it is missing from the expected files and must not
      // appear.
      image.SetCount(1);
      return image.Take();
    };
    c.unpacks = true;
    c.files = {{"a.txt", "a"}};
    add(c);
  }
  // Nothing at all, one byte, and one byte less than a footer. Finding the footer by subtracting 9
  // from these sizes would give a position before the start.
  for (size_t length : {0, 1, 8}) {
    HostileCase c;
    c.name = "ArchiveOf" + std::to_string(length) + "Bytes";
    c.about = "an archive too short for its footer";
    c.build = [length] { return Bytes(length, 0x01); };
    c.reason = "shorter than its 9-byte footer";
    add(c);
  }
  {
    HostileCase c;
    c.name = "FooterOnly";
    c.about = "nine bytes: a footer that claims one entry at offset 1";
    // Offset 1 and count 1, each low byte first. Offset 1 is the lowest allowed, so the footer
    // itself passes; the table then has the 8 bytes from there on, too few for a record's
    // compressed size.
    c.build = [] { return Bytes{0x01, 0, 0, 0, 0, 0, 0x01, 0, 0}; };
    c.reason = "record 0 compressed size";
    add(c);
  }

  // --- Kinds -----------------------------------------------------------------
  {
    HostileCase c;
    c.name = "KindsOtherThanFileOrDirectory";
    c.about = "entries of kind 0, 3 and 255 are listed and skipped";
    c.build = [] {
      return Build({OfKind("zero.bin", 0, "0"), OfKind("three.bin", 3, "3"),
                    OfKind("ff.bin", 255, "255"), File("real.txt", "real")});
    };
    c.unpacks = true;
    c.files = {{"real.txt", "real"}};
    add(c);
  }

  // --- Files, directories and links already there -------------------------
  {
    HostileCase c;
    c.name = "FileWhereADirectoryExists";
    c.about = "a file entry whose path is an existing directory";
    c.build = [] { return Build(Around(File("sub", "a file"))); };
    // The directory has a file in it, so the row also notices if the directory was emptied or
    // removed to make room.
    c.before = {{Existing::kDirectory, "sub", ""},
                {Existing::kFile, "sub/keep.txt", kKeep}};
    c.reason = "replace file";
    c.files = kOnlyFirst;
    add(c);
    c = {};
    c.name = "FileWhereTheArchiveMadeADirectory";
    c.about = "a directory entry and a file entry of the same name";
    c.build = [] { return Build({Dir("x"), File("first.txt", kFirst), File("x", "x")}); };
    c.reason = "replace file";
    c.files = kOnlyFirst;
    // The directory stays behind after the failure: what earlier entries made is not taken back.
    c.directories = {"x"};
    add(c);
    c = {};
    c.name = "DirectoryWhereAFileExists";
    c.about = "a directory entry whose path is an existing file, then a file in it";
    c.build = [] {
      return Build({Dir("f"), File("first.txt", kFirst), File("f\\inner.txt", "x")});
    };
    c.before = {{Existing::kFile, "f", kKeep}};
    c.reason = "could not create directory";
    // first.txt is expected although the directory entry comes before it, so the clash with the
    // existing file ends the run only when f\inner.txt needs the directory. The next row has no
    // such file and succeeds.
    c.files = kOnlyFirst;
    add(c);
    c = {};
    c.name = "DirectoryOnlyWhereAFileExists";
    c.about = "a directory entry alone leaves the existing file alone";
    c.build = [] { return Build({Dir("f"), File("g.txt", "g")}); };
    c.before = {{Existing::kFile, "f", kKeep}};
    c.unpacks = true;
    c.files = {{"g.txt", "g"}};
    add(c);
    c = {};
    c.name = "FileUnderAFileJustWritten";
    c.about =
        "a file entry under the path of the file entry before it, which "
        "takes long to decode: on threads the later one is staged first";
    c.build = [] {
      constexpr int32_t kSize = 4 << 20;
      return Build({Stream("slow", testkit::RepeatedZStream(kSize), kSize),
                    File("slow\\under.txt", "x")});
    };
    c.reason = "Not a directory";
    // The 4 MiB of expected content are made when the test compares and are not kept in the table,
    // which lives as long as the process. The size must match kSize in the recipe.
    c.expand = [](std::map<std::string, std::string>& files, std::vector<std::string>&) {
      files["slow"] = std::string(4 << 20, 'z');
    };
    add(c);
    c = {};
    c.name = "SameNameThriceSkippingIdentical";
    c.about =
        "one path written A, B, A with skip_identical, behind a slow "
        "entry: the last entry's content must win";
    c.build = [] {
      constexpr int32_t kSize = 4 << 20;
      return Build({Dir("d"), Stream("slow", testkit::RepeatedZStream(kSize), kSize),
                    File("d\\x", "first"), File("d\\x", "second"),
                    File("d\\x", "first")});
    };
    // The danger lies on threads: if the third entry were compared while the first one's content
    // still stood on disk, it would be skipped as identical, and "second", written after that,
    // would remain.
    c.skip_identical = true;
    c.unpacks = true;
    c.directories = {"d"};
    c.files = {{"d/x", "first"}};
    c.expand = [](std::map<std::string, std::string>& files, std::vector<std::string>&) {
      files["slow"] = std::string(4 << 20, 'z');
    };
    add(c);
    c = {};
    c.name = "FileInAMissingDirectory";
    c.about = "a file entry whose directory is neither listed nor there";
    // Parent directories come only from directory entries or from what is already there; a file
    // entry does not create its own.
    c.build = [] { return Build(Around(File("missing\\x.txt", "x"))); };
    c.reason = "No such file or directory";
    c.files = kOnlyFirst;
    add(c);
    c = {};
    c.name = "ExistingFileIsReplacedWhole";
    c.about = "a longer existing file is replaced, never appended to or left longer";
    c.build = [] { return Build({File("a.txt", "new")}); };
    // 10000 bytes against 3: writing over the old file without shortening it would leave 9997 old
    // bytes behind the new ones.
    c.before = {{Existing::kFile, "a.txt", std::string(10000, 'o')}};
    c.unpacks = true;
    c.files = {{"a.txt", "new"}};
    add(c);
    c = {};
    c.name = "SymlinkToOutsideIsReplacedNotFollowed";
    c.about = "a link at the entry's path is replaced; its target is untouched";
    c.build = [] { return Build({File("link.txt", "archive data")}); };
    // The target lies one level above the client directory. Opening the path for writing would
    // follow the link and change that file, so the link itself has to be replaced.
    c.before = {{Existing::kSymlink, "link.txt", "../sentinel.txt"}};
    c.unpacks = true;
    c.files = {{"link.txt", "archive data"}};
    add(c);
    c.name = "DanglingSymlinkIsReplacedNotFollowed";
    c.about = "a link to a missing file outside is replaced, not created through";
    // Recipe and expected result stay as above; only the link differs. Its target does not exist,
    // so following it would create a file outside, which the comparison reports as an addition.
    c.before = {{Existing::kSymlink, "link.txt", "../outside/created.txt"}};
    add(c);
  }

  // --- Size of the table ---------------------------------------------------
  {
    HostileCase c;
    c.name = "Entries32767";
    c.about = "the most entries a table holds, every one a file";
    c.build = [] {
      std::vector<WriterEntry> entries;
      entries.reserve(32767);
      for (int d = 0; d < 127; ++d) entries.push_back(Dir(Numbered('d', d)));
      // After 127 directories this adds 32640 files, i from 0 to 32639, dealt out over the
      // directories in turn. The loop in expand must count the same way, or the expected tree no
      // longer fits the archive.
      for (int i = 0; entries.size() < 32767; ++i) {
        entries.push_back(
            File(Numbered('d', i % 127) + '\\' + std::to_string(i), std::to_string(i)));
      }
      return Build(entries);
    };
    c.unpacks = true;
    c.expand = [](std::map<std::string, std::string>& files,
                  std::vector<std::string>& directories) {
      for (int d = 0; d < 127; ++d) directories.push_back(Numbered('d', d));
      for (int i = 0; i < 32767 - 127; ++i) {
        files[Numbered('d', i % 127) + '/' + std::to_string(i)] = std::to_string(i);
      }
    };
    c.worst = true;
    add(c);
    c = {};
    c.name = "Entries32767LongestNames";
    c.about = "the largest table: 32767 records with 255-byte names";
    c.build = [] {
      std::vector<WriterEntry> entries;
      entries.reserve(32767);
      for (int i = 0; i < 32767; ++i) {
        std::string name = std::to_string(i);
        // The number stands at the end and the padding fills up to 255 in front of it, so all
        // names differ but share a long beginning.
        name = testkit::Repeated("n", 255 - static_cast<int>(name.size())) + name;
        // Size 0 means that nothing is written for these entries, so the row loads the reading of
        // the table, about 8.8 MB at 270 bytes a record, and not the disk.
        entries.push_back(Stream(std::move(name), {}, 0));
      }
      // Takes the place of the last empty entry, so the count stays at 32767 and a written file
      // shows that the whole table was gone through.
      entries.back() = File("last.txt", "last");
      return Build(entries);
    };
    c.unpacks = true;
    c.files = {{"last.txt", "last"}};
    c.worst = true;
    add(c);
  }
  {
    // 4000 directory entries of 255 bytes, each 127 components deep, none
    // sharing a directory with another: the directory pass's checks on
    // threads must not keep a key for every directory of every path.
    HostileCase c;
    c.name = "DeepDirectoryNames";
    // Keeps the row out of TestBedCases; it can still be reached through HostileCases.
    c.measure_only = true;
    c.about = "4000 directory entries of 255 bytes in 127 components each";
    // Static, like path_of below, so that the recipes can use them without capturing anything;
    // they run after this block has been left.
    static constexpr int kPaths = 4000, kDepth = 127;
    // Path i: a first component of 3 characters naming i, then 126 of one.
    static const auto path_of = [](int i, char separator) {
      static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
      // Three base-36 digits, enough for 46656 paths; 3999 gives "333". As the first components
      // differ, no two paths share a directory. The length is 3 + 126 * 2 = 255 bytes.
      std::string name = {kDigits[i / 1296], kDigits[i / 36 % 36], kDigits[i % 36]};
      for (int d = 1; d < kDepth; ++d) {
        name.push_back(separator);
        name.push_back(kDigits[d % 36]);
      }
      return name;
    };
    c.build = [] {
      std::vector<WriterEntry> entries;
      for (int i = 0; i < kPaths; ++i) entries.push_back(Dir(path_of(i, '\\')));
      entries.push_back(File("last.txt", "last"));
      return Build(entries);
    };
    c.unpacks = true;
    c.files = {{"last.txt", "last"}};
    c.expand = [](std::map<std::string, std::string>&,
                  std::vector<std::string>& directories) {
      for (int i = 0; i < kPaths; ++i) {
        const std::string path = path_of(i, '/');
        // Each prefix that ends at a component is a directory of its own: lengths 3, 5 and so on
        // up to 255 make 127 for a path and 508000 in all.
        for (size_t end = 3; end <= path.size(); end += 2) {
          directories.push_back(path.substr(0, end));
        }
      }
    };
    c.worst = true;
    add(c);
  }
  {
    HostileCase c;
    c.name = "LargestDecodableRatio";
    c.about =
        "16 MiB of output from 2 MiB of back-references: 8 bytes per "
        "input byte, the most the format yields";
    c.build = [] {
      constexpr int32_t kSize = 16 << 20;
      return Build({Stream("ratio.bin", testkit::RepeatedZStream(kSize), kSize)});
    };
    c.unpacks = true;
    c.expand = [](std::map<std::string, std::string>& files, std::vector<std::string>&) {
      // Repeats the size from the recipe, whose constant cannot be seen here; the two must be
      // changed together.
      files["ratio.bin"] = std::string(16 << 20, 'z');
    };
    c.worst = true;
    add(c);
  }
  return cases;
}

}  // namespace

const std::vector<HostileCase>& HostileCases() {
  // Built on the first call and kept until the process ends, so references to rows stay valid. The
  // language makes this initialization happen once even if threads arrive together.
  static const std::vector<HostileCase> cases = MakeCases();
  return cases;
}

// Returns copies in table order, which leaves the caller free to keep them apart from the table.
std::vector<HostileCase> TestBedCases() {
  std::vector<HostileCase> rows;
  for (const HostileCase& c : HostileCases()) {
    if (!c.measure_only) rows.push_back(c);
  }
  return rows;
}

}  // namespace quarlex::hostile
