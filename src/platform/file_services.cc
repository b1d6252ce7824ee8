// What every platform's file services share: the operations built on the
// staged-write primitives, the buffered log writer, and temporary names.
#include "platform/file_services.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_services_internal.h"

namespace quarlex {

namespace {

// `path` without its last component: up to and including the separator
// before it, trailing separators left out first; "" when no separator
// precedes it. Always shorter than `path`.
std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && internal::IsSeparator(path[end - 1])) --end;
  while (end > 0 && !internal::IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

// MakeDirectoryPath(`path`), failures naming `shown`, the path asked for.
Status MakeDirectoriesTo(FileServices& files, const std::string& path,
                         const std::string& shown) {
  auto outcome = files.MakeDirectory(path);
  std::string parent;
  if (outcome.ok() && outcome->kind == DirectoryOutcome::Kind::kParentMissing) {
    parent = ParentOf(path);
    if (!parent.empty()) {
      QUARLEX_RETURN_IF_ERROR(MakeDirectoriesTo(files, parent, shown));
      outcome = files.MakeDirectory(path);
    }
  }
  if (!outcome.ok()) {
    Error error = outcome.error();
    error.path = shown;
    return error;
  }
  switch (outcome->kind) {
    case DirectoryOutcome::Kind::kMade:
    case DirectoryOutcome::Kind::kAlreadyThere:
      return Status::Ok();
    case DirectoryOutcome::Kind::kInTheWay:
      return Error{"create directory", shown, "a file is in the way"};
    case DirectoryOutcome::Kind::kParentMissing:
      break;
  }
  // No parent to make, or it went again as soon as it was made.
  return Error{"create directory", shown, outcome->reason};
}

}  // namespace

Status FileServices::MakeDirectoryPath(const std::string& path) {
  if (path.empty()) return Status::Ok();
  return MakeDirectoriesTo(*this, path, path);
}

Result<bool> FileExists(FileServices& files, const std::string& path) {
  auto found = files.Inspect(path, /*follow_links=*/true);
  if (!found.ok()) return found.error();
  return found->has_value() && (*found)->kind == FileInfo::Kind::kRegular;
}

Status ReplaceFile(FileServices& files, const std::string& path,
                   std::span<const uint8_t> data) {
  auto staging = files.BeginStage(path);
  if (!staging.ok()) return staging.error();
  QUARLEX_RETURN_IF_ERROR((*staging)->Append(data));
  auto staged = (*staging)->Finish();
  if (!staged.ok()) return staged.error();
  return files.CommitStagedFile(*staged);
}

Result<bool> HasContent(FileServices& files, const std::string& path,
                        std::span<const uint8_t> data) {
  auto opened = files.OpenIfRegularFile(path);
  if (!opened.ok()) return opened.error();
  if (*opened == nullptr) return false;
  const ReadableFile& file = **opened;
  if (file.Length() != static_cast<int64_t>(data.size())) return false;
  // Compared a chunk at a time, so that a long file costs no memory.
  std::vector<uint8_t> chunk(std::min<size_t>(data.size(), 64 * 1024));
  for (size_t at = 0; at < data.size(); at += chunk.size()) {
    const size_t n = std::min(chunk.size(), data.size() - at);
    Status read = file.ReadAt(static_cast<int64_t>(at), std::span(chunk.data(), n));
    // A short read means the file changed size while it was compared.
    if (!read.ok()) return false;
    if (std::memcmp(chunk.data(), data.data() + at, n) != 0) return false;
  }
  return true;
}

namespace internal {
namespace {

class BufferedLogWriter : public LogWriter {
 public:
  BufferedLogWriter(std::unique_ptr<LogFile> file, int64_t start, FileIdentity identity,
                    std::string path)
      : file_(std::move(file)),
        start_(start),
        identity_(identity),
        path_(std::move(path)) {}
  // Closing writes what is buffered, then releases the file and its lock.
  ~BufferedLogWriter() override { (void)Close(); }

  Status WriteLine(std::string_view text) override {
    if (closed_) return Error{"write", path_, "log is closed"};
    if (failed_) return *failed_;
    pending_.append(text);
    pending_.append("\r\n");
    if (pending_.size() >= kFlushSize) return Flush();
    return Status::Ok();
  }

  Status Close() override {
    if (closed_) return Status::Ok();
    closed_ = true;
    Status flushed = failed_ ? Status(*failed_) : Flush();
    Status closed = file_->Close();
    if (!flushed.ok()) return flushed;
    return closed;
  }

  std::optional<FileIdentity> Identity() const override { return identity_; }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;

  Status Flush() {
    Status s = file_->Append(
        {reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()});
    pending_.clear();
    if (s.ok()) return s;
    Error error = s.error();
    if (Status cut = file_->Truncate(start_); !cut.ok()) {
      error.reason += "; cutting the log back to its earlier length failed: ";
      error.reason += cut.error().reason;
    }
    failed_ = error;
    return error;
  }

  std::unique_ptr<LogFile> file_;
  int64_t start_;
  FileIdentity identity_;
  std::string path_;
  std::string pending_;
  bool closed_ = false;
  std::optional<Error> failed_;
};

}  // namespace

std::unique_ptr<LogWriter> NewBufferedLogWriter(std::unique_ptr<LogFile> file,
                                                int64_t start, FileIdentity identity,
                                                std::string path) {
  return std::make_unique<BufferedLogWriter>(std::move(file), start, identity,
                                             std::move(path));
}

std::string TemporaryNameBeside(const std::string& target, char separator) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind(separator);
  const std::string dir =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return dir + ".quarlex-" + std::to_string(CurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

}  // namespace internal
}  // namespace quarlex
