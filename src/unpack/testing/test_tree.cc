/*
 * Gives tests a scratch directory, archive images on disk and ways to read back or alter the
 * results. WriteArchive builds an image from entries such as those of FileEntry and DirEntry,
 * writes it and returns the same bytes. A test can change fields in that copy with the Store
 * functions and write it out again with WriteBytes. ListTree turns a directory into a map that can
 * be compared with an expected one.
 */
#include "unpack/testing/test_tree.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "archive/archive_directory.h"
#include "base/coding.h"

namespace quarlex::testkit {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("quarlex-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + "-" +
                    std::to_string(std::rand()));
    // create_directory returns false when the name already exists, for example left by an earlier
    // process with the same id; the loop then tries the next counter value. Other errors throw and
    // end the loop.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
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

std::vector<uint8_t> WriteArchive(const std::filesystem::path& path,
                                  const std::vector<WriterEntry>& entries,
                                  const WriterOptions& options) {
  auto image = BuildArchive(entries, options);
  // Thrown before WriteBytes, so a failed build leaves any file at the path as it was.
  if (!image.ok()) throw std::runtime_error(image.error().ToString());
  WriteBytes(path, *image);
  return *image;
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteBytes(const std::filesystem::path& path,
                const std::vector<uint8_t>& bytes) {
  WriteBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size()));
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just like an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> ListTree(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative =
        std::filesystem::relative(item.path(), root).generic_string();
    // Keys use '/' on any host. A root holding directory a with file b.txt containing "hi" gives
    // {"a": "<dir>", "a/b.txt": "hi"}.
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
  // Checking the last byte is enough: in a 10-byte image a 4-byte field at 6 ends at index 9 and
  // passes, while one at 7 needs index 10 and throws. A const image yields a const pointer.
  return image.data() + position;
}

}  // namespace

int32_t LoadInt32At(const std::vector<uint8_t>& image, size_t position) {
  return static_cast<int32_t>(DecodeFixed32(FieldAt(image, position, 4)));
}

// Overwrites four bytes in place, so the image keeps its size and other offsets stay valid.
void StoreInt32At(std::vector<uint8_t>& image, size_t position, int32_t value) {
  EncodeFixed32(FieldAt(image, position, 4), static_cast<uint32_t>(value));
}

void StoreInt16At(std::vector<uint8_t>& image, size_t position, int16_t value) {
  EncodeFixed16(FieldAt(image, position, 2), static_cast<uint16_t>(value));
}

int32_t TableOffsetOf(const std::vector<uint8_t>& image) {
  // The offset is the first field of the footer, which ends the image; the image must hold at
  // least kFooterSize bytes.
  return LoadInt32At(image, image.size() - kFooterSize);
}

}  // namespace quarlex::testkit
