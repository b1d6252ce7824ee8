// File services that pass every call on to others: the base of decorators
// (tests that watch, fold, delay or fail some calls), which override only
// what they change.
#ifndef QUARLEX_PLATFORM_FILE_SERVICES_WRAPPER_H_
#define QUARLEX_PLATFORM_FILE_SERVICES_WRAPPER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_services.h"

namespace quarlex {

// Each call goes to `target` unchanged, confinement and the defaults of
// FileServices included, and what it returns comes back unchanged; the
// files handed out are the target's own. MakeDirectoryPath alone is not
// passed on: it keeps FileServices' composition over MakeDirectory, which
// is, so a decorator that changes MakeDirectory changes it for every
// directory of a path.
class FileServicesWrapper : public FileServices {
 public:
  // `target` must outlive this object and the files it hands out.
  explicit FileServicesWrapper(FileServices& target) : target_(target) {}

  FileServices& target() const { return target_; }

  Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) override {
    return target_.OpenForReading(path);
  }
  Result<std::unique_ptr<LogWriter>> OpenForAppending(const std::string& path) override {
    return target_.OpenForAppending(path);
  }
  Result<DirectoryOutcome> MakeDirectory(const std::string& path) override {
    return target_.MakeDirectory(path);
  }
  Status ConfineWritesBelow(const std::string& root) override {
    return target_.ConfineWritesBelow(root);
  }
  Status RemoveEmptyDirectory(const std::string& path) override {
    return target_.RemoveEmptyDirectory(path);
  }
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    return target_.BeginStage(path);
  }
  Status CommitStagedFile(const StagedFile& staged) override {
    return target_.CommitStagedFile(staged);
  }
  Status RemoveStagedFile(const StagedFile& staged) override {
    return target_.RemoveStagedFile(staged);
  }
  Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                          bool follow_links) override {
    return target_.Inspect(path, follow_links);
  }
  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override {
    return target_.OpenIfRegularFile(path);
  }
  Result<int64_t> FreeSpace(const std::string& directory) override {
    return target_.FreeSpace(directory);
  }
  Result<DiskSpace> SpaceOn(const std::string& directory) override {
    return target_.SpaceOn(directory);
  }

 private:
  FileServices& target_;
};

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_FILE_SERVICES_WRAPPER_H_
