// A FileServices decorator that makes the file system below it fold case,
// as exFAT and NTFS do: each component of a path reaches an existing entry
// whose name equals it with ASCII letters compared without case, and a new
// entry is made with the spelling given. Lets tests on a case-keeping file
// system see what a run does where two spellings reach one file.
#ifndef QUARLEX_TESTKIT_CASE_FOLDING_FILE_SERVICES_H_
#define QUARLEX_TESTKIT_CASE_FOLDING_FILE_SERVICES_H_

#include <memory>
#include <string>

#include "platform/file_services_wrapper.h"

namespace quarlex::testkit {

class CaseFoldingFileServices : public FileServicesWrapper {
 public:
  // How names are compared.
  enum class Folding {
    // ASCII letters without case, as exFAT and NTFS compare them.
    kAscii,
    // As a file system that folds by Unicode rules (ext4 with casefold)
    // compares, for the characters the tests use: ASCII letters without
    // case, and "ß" and "ẞ" as "ss", the Kelvin sign as "k", the ligatures
    // "ﬁ" and "ﬂ" as "fi" and "fl", precomposed "é", "É" and "Å" (and the
    // Angstrom sign) as their decomposed forms, and the Hangul syllables
    // 가 and 각 as their jamo.
    kUnicode,
  };

  // `inner` must outlive this object and the files it returns.
  explicit CaseFoldingFileServices(FileServices& inner, Folding folding = Folding::kAscii)
      : FileServicesWrapper(inner), folding_(folding) {}

  // `path` with each component that exists under another case spelled as
  // it is on disk; missing components and what follows them are kept.
  static std::string Resolve(const std::string& path, Folding folding = Folding::kAscii);

  // Every call that takes a path resolves it first; the rest pass on.
  Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) override;
  Result<std::unique_ptr<LogWriter>> OpenForAppending(const std::string& path) override;
  Result<DirectoryOutcome> MakeDirectory(const std::string& path) override;
  Status ConfineWritesBelow(const std::string& root) override;
  Status RemoveEmptyDirectory(const std::string& path) override;
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override;
  Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                          bool follow_links) override;
  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override;
  Result<int64_t> FreeSpace(const std::string& directory) override;
  Result<DiskSpace> SpaceOn(const std::string& directory) override;

 private:
  std::string Resolved(const std::string& path) const { return Resolve(path, folding_); }

  Folding folding_;
};

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_CASE_FOLDING_FILE_SERVICES_H_
