// Scratch directories and archive fixtures for tests that unpack onto a real
// disk. Every fixture is built by the archive writer; nothing comes from a
// real client.
#ifndef QUARLEX_TESTKIT_TEST_TREE_H_
#define QUARLEX_TESTKIT_TEST_TREE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"

namespace quarlex::testkit {

// A fresh, empty directory under `base` (by default the system's temporary
// directory), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory as a Text1 text: its path followed by the host's
  // separator, so that the Unpack command sees a directory.
  std::string text() const {
#ifdef _WIN32
    return path_.string() + "\\";
#else
    return path_.string() + "/";
#endif
  }

 private:
  std::filesystem::path path_;
};

WriterEntry FileEntry(std::string name, std::string_view content);
WriterEntry DirEntry(std::string name);

// Table entries as the reader gives them, for tests of the code that plans
// and checks a run from its table alone.
ArchiveEntry TableFile(std::string name, int32_t offset, int32_t compressed,
                       int32_t size);
ArchiveEntry TableDir(std::string name);

// A compressed stream that decodes to `size` bytes of 'z': one literal run,
// then back-references of distance 1 and length 17. It yields eight bytes
// per input byte, the most the format allows, and at a few MiB it is the
// slowest entry to decode for its size.
std::vector<uint8_t> RepeatedZStream(int32_t size);

// BuildArchive, which must succeed; throws std::runtime_error otherwise.
std::vector<uint8_t> BuiltArchive(const std::vector<WriterEntry>& entries,
                                  const WriterOptions& options = {});

// BuiltArchive, and the image written to `path`.
std::vector<uint8_t> WriteArchive(const std::filesystem::path& path,
                                  const std::vector<WriterEntry>& entries,
                                  const WriterOptions& options = {});

// `piece` written `times` times over.
std::string Repeated(std::string_view piece, int times);

void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// The whole file; empty when it is missing.
std::string ReadBytes(const std::filesystem::path& path);

// Every entry under `root`, by its path relative to `root` with '/' between
// components: regular files map to their content, directories to "<dir>".
std::map<std::string, std::string> ListTree(const std::filesystem::path& root);

// Little-endian field access into an archive image, for building damaged or
// hostile archives out of good ones.
int32_t LoadInt32At(const std::vector<uint8_t>& image, size_t position);
void StoreInt32At(std::vector<uint8_t>& image, size_t position, int32_t value);
void StoreInt16At(std::vector<uint8_t>& image, size_t position, int16_t value);
// TableOffset from the footer of `image`.
int32_t TableOffsetOf(const std::vector<uint8_t>& image);

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_TEST_TREE_H_
