/*
 * Runs file operations through one shared counter and turns the chosen one into an error. Each
 * counted operation asks ShouldFail first and reaches the wrapped services only when told to go
 * on. Files that open successfully come back inside wrappers that ask the same counter for their
 * own steps, so one number can pick a failure anywhere in a run. The wrappers hold a reference to
 * the decorator, which must therefore outlive them.
 */
#include "testkit/fault_injecting_file_services.h"

#include <utility>

namespace quarlex::testkit {
namespace {

Error Injected(const char* operation, const std::string& path) {
  return Error{operation, path, kInjectedFault};
}

// Counts as open from construction to destruction. Only ReadAt can be made to fail; the other
// queries pass through uncounted.
class FaultInjectingReadableFile : public ReadableFile {
 public:
  FaultInjectingReadableFile(std::unique_ptr<ReadableFile> inner,
                             FaultInjectingFileServices& owner)
      : inner_(std::move(inner)), owner_(owner) {
    owner_.FileOpened();
  }
  ~FaultInjectingReadableFile() override { owner_.FileClosed(); }

  int64_t Length() const override { return inner_->Length(); }
  const std::string& path() const override { return inner_->path(); }
  std::optional<FileIdentity> Identity() const override { return inner_->Identity(); }

  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    // An injected failure leaves `out` untouched. The counter has then moved past the chosen call,
    // so a repeated read goes through.
    if (owner_.ShouldFail("ReadAt")) return Injected("read", path());
    return inner_->ReadAt(position, out);
  }

 private:
  std::unique_ptr<ReadableFile> inner_;
  FaultInjectingFileServices& owner_;
};

class FaultInjectingLogWriter : public LogWriter {
 public:
  FaultInjectingLogWriter(std::unique_ptr<LogWriter> inner, std::string path,
                          FaultInjectingFileServices& owner)
      : inner_(std::move(inner)), path_(std::move(path)), owner_(owner) {
    owner_.FileOpened();
  }
  ~FaultInjectingLogWriter() override {
    // A log that was closed has already left the count; without this check it would be subtracted
    // twice.
    if (!closed_) owner_.FileClosed();
  }

  Status WriteLine(std::string_view text) override {
    if (owner_.ShouldFail("WriteLine")) return Injected("write", path_);
    return inner_->WriteLine(text);
  }
  Status Close() override {
    // A repeated Close is not counted as a call and does not reach the wrapped log.
    if (closed_) return Status::Ok();
    // An injected failure leaves the log open and in the count, until a later Close or the
    // destructor takes it out.
    if (owner_.ShouldFail("Close")) return Injected("close", path_);
    // Marked before the wrapped Close runs, so the log leaves the count exactly once whatever that
    // call returns.
    closed_ = true;
    owner_.FileClosed();
    return inner_->Close();
  }
  std::optional<FileIdentity> Identity() const override { return inner_->Identity(); }

 private:
  std::unique_ptr<LogWriter> inner_;
  std::string path_;
  FaultInjectingFileServices& owner_;
  bool closed_ = false;
};

// A failure of Append or Finish, injected or real, removes what was
// written: the wrapped file is destroyed unfinished.
class FaultInjectingStagingFile : public StagingFile {
 public:
  // Staging files do not take part in the count of open files, so neither FileOpened nor
  // FileClosed is called for them.
  FaultInjectingStagingFile(std::unique_ptr<StagingFile> inner, std::string path,
                            FaultInjectingFileServices& owner)
      : inner_(std::move(inner)), path_(std::move(path)), owner_(owner) {}

  Status Append(std::span<const uint8_t> data) override {
    // inner_ is null after any failed step and after Finish. Such a late call gets an error of its
    // own and is not counted.
    if (!inner_) return Error{"write", path_, "the file is no longer open"};
    if (owner_.ShouldFail("Append")) {
      // Dropped before the error is returned, so the caller already finds the unfinished file
      // gone.
      inner_.reset();
      return Injected("write", path_);
    }
    Status s = inner_->Append(data);
    if (!s.ok()) inner_.reset();
    return s;
  }

  Status Sync() override {
    if (!inner_) return Error{"sync", path_, "the file is no longer open"};
    if (owner_.ShouldFail("Sync")) {
      inner_.reset();
      return Injected("sync", path_);
    }
    Status s = inner_->Sync();
    // A real failure ends the file just as an injected one does, and later calls report that it is
    // no longer open.
    if (!s.ok()) inner_.reset();
    return s;
  }

  Result<StagedFile> Finish() override {
    if (!inner_) return Error{"close", path_, "the file is no longer open"};
    if (owner_.ShouldFail("Finish")) {
      inner_.reset();
      return Injected("close", path_);
    }
    auto staged = inner_->Finish();
    // Finish uses up the wrapped file whether it succeeded or not. On success the StagedFile is
    // what CommitStagedFile or RemoveStagedFile takes next.
    inner_.reset();
    return staged;
  }

 private:
  std::unique_ptr<StagingFile> inner_;
  std::string path_;
  FaultInjectingFileServices& owner_;
};

}  // namespace

// Counting and comparing happen under one lock, so exactly one thread can draw the fault. The
// count is raised first: with fail_at_ 3, calls 1 and 2 pass, call 3 fails and call 4 passes
// again. A fail_at_ of 0 never matches, since the first call is already 1.
bool FaultInjectingFileServices::ShouldFail(const char* call_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  if (calls_ != fail_at_) return false;
  fired_ = true;
  failed_call_ = call_name;
  return true;
}

int FaultInjectingFileServices::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool FaultInjectingFileServices::fault_fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

Result<std::unique_ptr<ReadableFile>> FaultInjectingFileServices::OpenForReading(
    const std::string& path) {
  if (ShouldFail("OpenForReading")) return Injected("open for reading", path);
  auto file = target().OpenForReading(path);
  // A real failure keeps its own error, and with no wrapper made the count of open files stays as
  // it was.
  if (!file.ok()) return file.error();
  return std::unique_ptr<ReadableFile>(
      new FaultInjectingReadableFile(std::move(*file), *this));
}

Result<std::unique_ptr<LogWriter>> FaultInjectingFileServices::OpenForAppending(
    const std::string& path) {
  if (ShouldFail("OpenForAppending")) return Injected("open for appending", path);
  auto log = target().OpenForAppending(path);
  if (!log.ok()) return log.error();
  return std::unique_ptr<LogWriter>(
      new FaultInjectingLogWriter(std::move(*log), path, *this));
}

Result<DirectoryOutcome> FaultInjectingFileServices::MakeDirectory(
    const std::string& path) {
  if (ShouldFail("MakeDirectory")) return Injected("create directory", path);
  return target().MakeDirectory(path);
}

Result<std::unique_ptr<StagingFile>> FaultInjectingFileServices::BeginStage(
    const std::string& path) {
  // Failing before the wrapped services are asked means that no staging file has been created yet.
  if (ShouldFail("BeginStage")) return Injected("create file", path);
  auto staging = target().BeginStage(path);
  if (!staging.ok()) return staging.error();
  return std::unique_ptr<StagingFile>(
      new FaultInjectingStagingFile(std::move(*staging), path, *this));
}

Status FaultInjectingFileServices::CommitStagedFile(const StagedFile& staged) {
  // The clean-up below goes straight to the wrapped services, not through RemoveStagedFile of this
  // class, so it is not counted and cannot draw a fault. Its result is dropped because the
  // injected error is the one to report.
  if (ShouldFail("CommitStagedFile")) {
    // As a failed rename: what was staged goes (a created file too, so
    // that the path is as it was before), whatever was there stays.
    (void)target().RemoveStagedFile(staged);
    return Injected("replace file", staged.path);
  }
  return target().CommitStagedFile(staged);
}

Status FaultInjectingFileServices::RemoveStagedFile(const StagedFile& staged) {
  // The wrapped removal is not run, so an injected failure leaves the staged file where it is.
  if (ShouldFail("RemoveStagedFile")) return Injected("remove file", staged.path);
  return target().RemoveStagedFile(staged);
}

Result<std::optional<FileInfo>> FaultInjectingFileServices::Inspect(
    const std::string& path, bool follow_links) {
  if (ShouldFail("Inspect")) return Injected("inspect", path);
  return target().Inspect(path, follow_links);
}

Result<std::unique_ptr<ReadableFile>> FaultInjectingFileServices::OpenIfRegularFile(
    const std::string& path) {
  if (ShouldFail("OpenIfRegularFile")) return Injected("open for comparing", path);
  auto file = target().OpenIfRegularFile(path);
  if (!file.ok()) return file.error();
  // Success with a null pointer is a valid answer and is handed on bare. A wrapper around it would
  // count a file that was never opened and dereference null on first use.
  if (*file == nullptr) return std::move(*file);
  return std::unique_ptr<ReadableFile>(
      new FaultInjectingReadableFile(std::move(*file), *this));
}

Result<int64_t> FaultInjectingFileServices::FreeSpace(const std::string& directory) {
  if (ShouldFail("FreeSpace")) return Injected("query free space", directory);
  return target().FreeSpace(directory);
}

// Fails as FreeSpace does: one question of the free space.
Result<DiskSpace> FaultInjectingFileServices::SpaceOn(const std::string& directory) {
  // Counted under the name "FreeSpace", so failed_call() gives the same answer for both queries.
  if (ShouldFail("FreeSpace")) return Injected("query free space", directory);
  return target().SpaceOn(directory);
}

}  // namespace quarlex::testkit
