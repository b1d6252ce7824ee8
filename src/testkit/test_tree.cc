/*
 * Supplies tests with scratch directories, archive entries and images, and access to their bytes.
 * WriteArchive goes through BuiltArchive and WriteBytes, so a build that fails or a file that
 * cannot be opened surfaces as an exception. The field functions work on an image in memory: a
 * test can find the table with TableOffsetOf, patch fields, and put the result on disk with
 * WriteBytes.
 */
#include "testkit/test_tree.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "archive/archive_directory.h"
#include "base/coding.h"
#ifdef _WIN32
#include "testkit/win32_files.h"
#endif

namespace quarlex::testkit {

TempDir::TempDir(const std::filesystem::path& base) {
  // Shared by all TempDirs of the process, and atomic so that threads draw different numbers; the
  // process id keeps apart test programs running at once.
  static std::atomic<unsigned> counter{0};
  for (;;) {
    path_ =
        base / ("quarlex-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::rand()));
    // A false answer means the directory already exists, and the next name is tried, so an
    // existing one is never adopted. Other failures, such as a missing base, throw and so end the
    // loop.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
#ifdef _WIN32
  // Through extended-length paths, so that trees deeper than MAX_PATH go too.
  RemoveTree(L"\\\\?\\" + std::filesystem::path(path_).make_preferred().wstring());
#else
  // The overload with an error code does not throw on file system errors; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
#endif
}

WriterEntry FileEntry(std::string name, std::string_view content) {
  WriterEntry e;
  e.name = std::move(name);
  e.kind = kEntryFile;
  e.data.assign(content.begin(), content.end());
  return e;
}

WriterEntry DirEntry(std::string name) {
  WriterEntry e;
  e.name = std::move(name);
  e.kind = kEntryDirectory;
  return e;
}

ArchiveEntry TableFile(std::string name, int32_t offset, int32_t compressed,
                       int32_t size) {
  ArchiveEntry e;
  e.Kind = kEntryFile;
  e.Offset = offset;
  e.CompressedSize = compressed;
  e.Size = size;
  e.Name = std::move(name);
  return e;
}

ArchiveEntry TableDir(std::string name) {
  ArchiveEntry e;
  e.Kind = kEntryDirectory;
  e.Name = std::move(name);
  return e;
}

std::vector<uint8_t> RepeatedZStream(int32_t size) {
  std::vector<uint8_t> stream = {0x00, 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'};
  // Each pass adds 17 input bytes that decode to 8 * 17 = 136. Groups are whole, so the stream can
  // hold more than asked: for a size of 9 it is 26 bytes long and could yield 144, and the decoder
  // has to stop at the end of its output.
  for (size_t produced = 8; produced < static_cast<size_t>(size); produced += 8 * 17) {
    stream.push_back(0xFF);
    for (int k = 0; k < 8; ++k) stream.insert(stream.end(), {0x01, 0xF0});
  }
  return stream;
}

std::vector<uint8_t> BuiltArchive(const std::vector<WriterEntry>& entries,
                                  const WriterOptions& options) {
  auto image = BuildArchive(entries, options);
  if (!image.ok()) throw std::runtime_error(image.error().ToString());
  return std::move(*image);
}

std::vector<uint8_t> WriteArchive(const std::filesystem::path& path,
                                  const std::vector<WriterEntry>& entries,
                                  const WriterOptions& options) {
  std::vector<uint8_t> image = BuiltArchive(entries, options);
  WriteBytes(path, image);
  return image;
}

std::string Repeated(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode keeps line ends as given on Windows, so the file holds exactly these bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open is still in its failed state here, so this one check covers that
  // too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  WriteBytes(path,
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // On a file that did not open, the iterator equals the end at once, which gives the empty
  // string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> ListTree(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative =
        std::filesystem::relative(item.path(), root).generic_string();
    tree[relative] = item.is_directory() ? "<dir>" : ReadBytes(item.path());
  }
  return tree;
}

namespace {

// The `width` bytes at `position`; throws std::out_of_range unless they lie
// inside `image`.
template <typename Image>
auto* FieldAt(Image& image, size_t position, size_t width) {
  (void)image.at(position + width - 1);
  // The check above touches the field's last byte: in a 10-byte image a 4-byte field passes at
  // position 6 (byte 9) and throws at 7 (byte 10). The pointer is const when Image is, so loads
  // and stores share this function.
  return image.data() + position;
}

}  // namespace

int32_t LoadInt32At(const std::vector<uint8_t>& image, size_t position) {
  return static_cast<int32_t>(DecodeFixed32(FieldAt(image, position, 4)));
}

void StoreInt32At(std::vector<uint8_t>& image, size_t position, int32_t value) {
  // The cast keeps the bit pattern, so a negative value can be planted: -1 is stored as four 0xFF
  // bytes.
  EncodeFixed32(FieldAt(image, position, 4), static_cast<uint32_t>(value));
}

void StoreInt16At(std::vector<uint8_t>& image, size_t position, int16_t value) {
  EncodeFixed16(FieldAt(image, position, 2), static_cast<uint16_t>(value));
}

int32_t TableOffsetOf(const std::vector<uint8_t>& image) {
  // The footer is the last kFooterSize bytes and the offset its first field, so the image must end
  // exactly where its footer does.
  return LoadInt32At(image, image.size() - kFooterSize);
}

}  // namespace quarlex::testkit
