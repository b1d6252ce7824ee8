// A FileServices decorator that fails one chosen call, for tests that walk
// a failure through every step of a run.
//
// Every operation of a run that can fail counts as a call: those of
// FileServices itself (MakeDirectory for each directory of a
// MakeDirectoryPath, which is made of them) and those of the files it hands
// out (ReadAt, WriteLine, Close, and a staging file's Append, Sync and
// Finish); ReplaceFile, HasContent and FileExists are made of them, so each
// of their steps can fail. ConfineWritesBelow and RemoveEmptyDirectory pass
// on uncounted. The k-th call, counting
// from 1, fails with the reason "injected fault" without reaching the
// wrapped services; every other call is passed through. An injected
// failure leaves the disk as the contract says a real failure of that call
// does: a staging file that fails is removed; a commit that fails removes
// what was staged (a created file too, so that the path is as it was
// before BeginStage). The decorator also keeps count of the files that are
// open, so a test can check that a run closed everything it opened.
//
// Calls may come from several threads at once; they are counted in the
// order they take the counter's lock, so which call the k-th is depends on
// the threads' timing when a run makes calls from several.
#ifndef QUARLEX_TESTKIT_FAULT_INJECTING_FILE_SERVICES_H_
#define QUARLEX_TESTKIT_FAULT_INJECTING_FILE_SERVICES_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_services_wrapper.h"

namespace quarlex::testkit {

inline constexpr const char* kInjectedFault = "injected fault";

class FaultInjectingFileServices : public FileServicesWrapper {
 public:
  // `fail_at` 0 never fails. `inner` must outlive this object and the files
  // it returns.
  FaultInjectingFileServices(FileServices& inner, int fail_at)
      : FileServicesWrapper(inner), fail_at_(fail_at) {}

  Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) override;
  Result<std::unique_ptr<LogWriter>> OpenForAppending(const std::string& path) override;
  Result<DirectoryOutcome> MakeDirectory(const std::string& path) override;
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override;
  Status CommitStagedFile(const StagedFile& staged) override;
  Status RemoveStagedFile(const StagedFile& staged) override;
  Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                          bool follow_links) override;
  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override;
  Result<int64_t> FreeSpace(const std::string& directory) override;
  Result<DiskSpace> SpaceOn(const std::string& directory) override;

  // Failable calls made so far, the injected one included.
  int calls() const;
  bool fault_fired() const;
  // The operation that was made to fail, e.g. "BeginStage". Read it once
  // the run is over.
  const std::string& failed_call() const { return failed_call_; }
  // Archives not yet destroyed plus logs neither closed nor destroyed.
  int open_files() const { return open_files_.load(); }

  // Counts one call; true when this call is the one to fail. Used by the
  // wrapped files as well.
  bool ShouldFail(const char* call_name);
  void FileOpened() { ++open_files_; }
  void FileClosed() { --open_files_; }
  FileServices& inner() { return target(); }

 private:
  const int fail_at_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  bool fired_ = false;
  std::string failed_call_;
  std::atomic<int> open_files_{0};
};

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_FAULT_INJECTING_FILE_SERVICES_H_
