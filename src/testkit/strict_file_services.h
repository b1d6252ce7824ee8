// File services for tests that must be told of every call they did not
// expect: each call fails the running test, naming the call and its path,
// and returns an Error, unless the test's services override it.
// MakeDirectoryPath is FileServices' composition, so it fails through
// MakeDirectory unless either is overridden.
#ifndef QUARLEX_TESTKIT_STRICT_FILE_SERVICES_H_
#define QUARLEX_TESTKIT_STRICT_FILE_SERVICES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_services.h"

namespace quarlex::testkit {

class StrictFileServices : public FileServices {
 public:
  Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) override {
    return Unexpected("OpenForReading", path);
  }
  Result<std::unique_ptr<LogWriter>> OpenForAppending(const std::string& path) override {
    return Unexpected("OpenForAppending", path);
  }
  Result<DirectoryOutcome> MakeDirectory(const std::string& path) override {
    return Unexpected("MakeDirectory", path);
  }
  Status ConfineWritesBelow(const std::string& root) override {
    return Unexpected("ConfineWritesBelow", root);
  }
  Status RemoveEmptyDirectory(const std::string& path) override {
    return Unexpected("RemoveEmptyDirectory", path);
  }
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    return Unexpected("BeginStage", path);
  }
  Status CommitStagedFile(const StagedFile& staged) override {
    return Unexpected("CommitStagedFile", staged.path);
  }
  Status RemoveStagedFile(const StagedFile& staged) override {
    return Unexpected("RemoveStagedFile", staged.path);
  }
  Result<std::optional<FileInfo>> Inspect(const std::string& path, bool) override {
    return Unexpected("Inspect", path);
  }
  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override {
    return Unexpected("OpenIfRegularFile", path);
  }
  Result<int64_t> FreeSpace(const std::string& directory) override {
    return Unexpected("FreeSpace", directory);
  }
  Result<DiskSpace> SpaceOn(const std::string& directory) override {
    return Unexpected("SpaceOn", directory);
  }

 protected:
  // Fails the running test for `call` on `path`; the Error to return.
  static Error Unexpected(const std::string& call, const std::string& path) {
    ADD_FAILURE() << "unexpected call of FileServices::" << call << " for '" << path
                  << "'";
    return Error{call, path, "not expected by this test"};
  }
};

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_STRICT_FILE_SERVICES_H_
