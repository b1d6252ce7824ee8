// A FileServices decorator that fails one chosen call, for tests that walk
// a failure through every step of a run.
//
// Every operation that can fail counts as a call: those of FileServices
// itself and those of the files it hands out (ReadAt, ReadNext, WriteLine,
// Close). The k-th call, counting from 1, fails with the reason
// "injected fault" without reaching the wrapped services; every other call
// is passed through. The decorator also keeps count of the files that are
// open, so a test can check that a run closed everything it opened.
#ifndef QUARLEX_UNPACK_TESTING_FAULT_INJECTING_FILE_SERVICES_H_
#define QUARLEX_UNPACK_TESTING_FAULT_INJECTING_FILE_SERVICES_H_

#include <memory>
#include <string>

#include "platform/file_services.h"

namespace quarlex::testkit {

inline constexpr const char* kInjectedFault = "injected fault";

class FaultInjectingFileServices : public FileServices {
 public:
  // `fail_at` 0 never fails. `inner` must outlive this object and the files
  // it returns.
  FaultInjectingFileServices(FileServices& inner, int fail_at)
      : inner_(inner), fail_at_(fail_at) {}

  Result<bool> FileExists(const std::string& path) override;
  Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) override;
  Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) override;
  Status ReplaceFile(const std::string& path,
                     std::span<const uint8_t> data) override;
  Status MakeDirectoryPath(const std::string& path) override;

  // Failable calls made so far, the injected one included.
  int calls() const { return calls_; }
  bool fault_fired() const { return fired_; }
  // The operation that was made to fail, e.g. "ReplaceFile".
  const std::string& failed_call() const { return failed_call_; }
  // Archives not yet destroyed plus logs neither closed nor destroyed.
  int open_files() const { return open_files_; }

  // Counts one call; true when this call is the one to fail. Used by the
  // wrapped files as well.
  bool ShouldFail(const char* call_name);
  void FileClosed() { --open_files_; }

 private:
  FileServices& inner_;
  int fail_at_;
  int calls_ = 0;
  bool fired_ = false;
  std::string failed_call_;
  int open_files_ = 0;
};

}  // namespace quarlex::testkit

#endif  // QUARLEX_UNPACK_TESTING_FAULT_INJECTING_FILE_SERVICES_H_
