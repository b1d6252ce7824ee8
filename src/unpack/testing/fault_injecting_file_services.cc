/*
 * Puts each overridden operation through ShouldFail before passing it on, so the service and the
 * files it opened share one numbered sequence of calls. When ShouldFail says yes, the operation
 * answers with an Injected error and the wrapped object is not touched. A successful open raises
 * open_files_ and returns a wrapper that refers back to the service, both to count its calls and
 * to lower open_files_ once at its end. The service must therefore outlive its wrappers.
 */
#include "unpack/testing/fault_injecting_file_services.h"

#include <utility>

namespace quarlex::testkit {
namespace {

Error Injected(const char* operation, const std::string& path) {
  return Error{operation, path, kInjectedFault};
}

class FaultInjectingReadableFile : public ReadableFile {
 public:
  FaultInjectingReadableFile(std::unique_ptr<ReadableFile> inner,
                             FaultInjectingFileServices& owner)
      : inner_(std::move(inner)), owner_(owner) {}
  // There is no close operation here, so destruction is the one point where an archive leaves the
  // open count.
  ~FaultInjectingReadableFile() override { owner_.FileClosed(); }

  // Length and path are not counted, so calling them does not shift which call fails.
  int64_t Length() const override { return inner_->Length(); }
  const std::string& path() const override { return inner_->path(); }

  Status ReadAt(int64_t position, std::span<uint8_t> out) override {
    if (owner_.ShouldFail("ReadAt")) return Injected("read", path());
    return inner_->ReadAt(position, out);
  }
  Status ReadNext(std::span<uint8_t> out) override {
    if (owner_.ShouldFail("ReadNext")) return Injected("read", path());
    return inner_->ReadNext(out);
  }

 private:
  std::unique_ptr<ReadableFile> inner_;
  FaultInjectingFileServices& owner_;
};

class FaultInjectingLogWriter : public LogWriter {
 public:
  FaultInjectingLogWriter(std::unique_ptr<LogWriter> inner, std::string path,
                          FaultInjectingFileServices& owner)
      : inner_(std::move(inner)), path_(std::move(path)), owner_(owner) {}
  ~FaultInjectingLogWriter() override {
    // After a completed Close the log has already left the count; lowering it again would make
    // open_files_ too small.
    if (!closed_) owner_.FileClosed();
  }

  Status WriteLine(std::string_view text) override {
    if (owner_.ShouldFail("WriteLine")) return Injected("write", path_);
    return inner_->WriteLine(text);
  }
  Status Close() override {
    if (closed_) return Status::Ok();
    // An injected failure leaves closed_ false: the log still counts as open until a later Close
    // or the destructor.
    if (owner_.ShouldFail("Close")) return Injected("close", path_);
    // Set before the inner Close runs, so the log counts as closed even if that fails, and a
    // second Close returns Ok without reaching it.
    closed_ = true;
    owner_.FileClosed();
    return inner_->Close();
  }

 private:
  std::unique_ptr<LogWriter> inner_;
  std::string path_;
  FaultInjectingFileServices& owner_;
  bool closed_ = false;
};

}  // namespace

bool FaultInjectingFileServices::ShouldFail(const char* call_name) {
  ++calls_;
  // Counting comes first, so numbers start at 1 and a fail_at_ of 0 matches none. With 3, calls 1
  // and 2 pass, the third fails and the fourth passes again.
  if (calls_ != fail_at_) return false;
  fired_ = true;
  failed_call_ = call_name;
  return true;
}

Result<bool> FaultInjectingFileServices::FileExists(const std::string& path) {
  if (ShouldFail("FileExists")) return Injected("test for file", path);
  return inner_.FileExists(path);
}

Result<std::unique_ptr<ReadableFile>>
FaultInjectingFileServices::OpenForReading(const std::string& path) {
  if (ShouldFail("OpenForReading")) return Injected("open for reading", path);
  auto file = inner_.OpenForReading(path);
  if (!file.ok()) return file.error();
  // Raised only once the inner open has succeeded, since a failed open creates no wrapper that
  // would lower it again.
  ++open_files_;
  return std::unique_ptr<ReadableFile>(
      new FaultInjectingReadableFile(std::move(*file), *this));
}

Result<std::unique_ptr<LogWriter>> FaultInjectingFileServices::OpenForAppending(
    const std::string& path) {
  if (ShouldFail("OpenForAppending"))
    return Injected("open for appending", path);
  auto log = inner_.OpenForAppending(path);
  if (!log.ok()) return log.error();
  ++open_files_;
  return std::unique_ptr<LogWriter>(
      new FaultInjectingLogWriter(std::move(*log), path, *this));
}

Status FaultInjectingFileServices::ReplaceFile(const std::string& path,
                                               std::span<const uint8_t> data) {
  if (ShouldFail("ReplaceFile")) return Injected("replace file", path);
  return inner_.ReplaceFile(path, data);
}

Status FaultInjectingFileServices::MakeDirectoryPath(const std::string& path) {
  if (ShouldFail("MakeDirectoryPath"))
    return Injected("create directory", path);
  return inner_.MakeDirectoryPath(path);
}

}  // namespace quarlex::testkit
