#include "unpack/unpack_archive.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/decompress.h"
#include "unpack/entry_names.h"

namespace quarlex {
namespace {

constexpr std::string_view kLogName = "FS.log";
constexpr std::string_view kAnalyzing = " : Analyzing Structure";
constexpr std::string_view kUnpacking = " : Unpacking ";
constexpr std::string_view kDone = " : Done Unpacking";
constexpr std::string_view kAborted = " : Error, Unpacking Aborted";

// One archive's run. Holds what the run owns: the open archive, the open log
// and the table with its names in system text.
class ArchiveRun {
 public:
  ArchiveRun(const std::string& archive_name, UnpackContext& context)
      : archive_name_(archive_name),
        window_(*context.window),
        files_(*context.files),
        names_(context.names),
        options_(context.options) {}

  Status Run() {
    Status s = RunPhases();
    if (s.ok()) {
      window_.SetProgress(0.0f);
      window_.SetStatus(archive_name_ + std::string(kDone));
      archive_.reset();
      return s;
    }
    window_.SetProgress(0.0f);
    window_.SetStatus(archive_name_ + std::string(kAborted));
    archive_.reset();
    if (log_) (void)log_->Close();
    log_.reset();
    return WithContext(s.error());
  }

 private:
  // The directory the archive lies in: Text1, read afresh.
  std::string SourceDirectory() { return window_.Text1Text(); }

  // The directory everything is written under: Text1, read afresh, unless
  // the caller chose another one.
  std::string TargetDirectory() {
    if (options_.output_directory) return *options_.output_directory;
    return window_.Text1Text();
  }

  std::string ToSystem(const std::string& archive_text) {
    return names_ ? names_->ToSystem(archive_text) : archive_text;
  }

  Status PumpEvents() {
    if (window_.PumpEvents()) return Status::Ok();
    return Error{"let window events run", "", "stopped at the user's request"};
  }

  Status RunPhases() {
    try {
      QUARLEX_RETURN_IF_ERROR(OpenFiles());
      QUARLEX_RETURN_IF_ERROR(ReadTable());
      QUARLEX_RETURN_IF_ERROR(MakeDirectories());
      return WriteFiles();
    } catch (const std::bad_alloc&) {
      return Error{"allocate memory", "", "out of memory"};
    }
  }

  Status OpenFiles() {
    auto archive = files_.OpenForReading(SourceDirectory() + archive_name_);
    if (!archive.ok()) return archive.error();
    archive_ = std::move(*archive);
    const std::string log_path = TargetDirectory() + std::string(kLogName);
    if (SamePath(log_path, archive_->path(), options_.rules)) {
      return Error{"open for appending", log_path,
                   "the extraction log would be the archive being read"};
    }
    auto log = files_.OpenForAppending(log_path);
    if (!log.ok()) return log.error();
    log_ = std::move(*log);
    return Status::Ok();
  }

  Status ReadTable() {
    window_.SetStatus(archive_name_ + std::string(kAnalyzing));
    QUARLEX_RETURN_IF_ERROR(PumpEvents());
    auto before_table = [this]() -> Status {
      QUARLEX_RETURN_IF_ERROR(log_->WriteLine(TargetDirectory()));
      return log_->WriteLine(archive_name_);
    };
    auto on_entry = [this](int, const ArchiveEntry& entry) -> Status {
      names_in_system_text_.push_back(ToSystem(entry.Name));
      current_entry_ = names_in_system_text_.size() - 1;
      QUARLEX_RETURN_IF_ERROR(
          log_->WriteLine((entry.Kind == kEntryFile ? "F " : "D ") +
                          names_in_system_text_.back()));
      current_entry_.reset();
      return Status::Ok();
    };
    auto entries = ReadArchiveDirectory(*archive_, before_table, on_entry);
    if (!entries.ok()) return entries.error();
    entries_ = std::move(*entries);
    if (names_in_system_text_.size() != entries_.size()) {
      return Error{"read table", archive_->path(),
                   "the reader reported a different number of entries"};
    }
    QUARLEX_RETURN_IF_ERROR(log_->WriteLine(""));
    Status closed = log_->Close();
    log_.reset();
    return closed;
  }

  Status MakeDirectories() {
    std::set<std::string> made;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].Kind != kEntryDirectory) continue;
      const std::string& name = names_in_system_text_[i];
      current_entry_ = i;
      QUARLEX_RETURN_IF_ERROR(CheckEntryName(name, options_.rules));
      std::string path = TargetDirectory() + name + "\\";
      if (made.insert(path).second) {
        // Not looked at: a directory that failed to appear shows up when a
        // file is written into it.
        (void)files_.MakeDirectoryPath(path);
      }
    }
    current_entry_.reset();
    return Status::Ok();
  }

  Status WriteFiles() {
    const int64_t last = static_cast<int64_t>(entries_.size()) - 1;
    const std::string last_text = "/" + std::to_string(last);
    for (size_t i = 0; i < entries_.size(); ++i) {
      const ArchiveEntry& entry = entries_[i];
      if (entry.Kind != kEntryFile) continue;
      const std::string& name = names_in_system_text_[i];
      current_entry_ = i;
      window_.SetStatus(archive_name_ + std::string(kUnpacking) +
                        std::string(BaseName(name)));
      window_.SetProgressToolTip(std::to_string(i) + last_text);
      window_.SetProgress(
          last == 0 ? 1.0f : static_cast<float>(i) / static_cast<float>(last));
      QUARLEX_RETURN_IF_ERROR(PumpEvents());
      if (entry.CompressedSize > 0 && entry.Size > 0) {
        QUARLEX_RETURN_IF_ERROR(CheckEntryName(name, options_.rules));
        QUARLEX_RETURN_IF_ERROR(ExtractEntry(entry, name));
      }
    }
    current_entry_.reset();
    return Status::Ok();
  }

  // Reads and decodes the entry whole, then puts it in place in one step.
  Status ExtractEntry(const ArchiveEntry& entry, const std::string& name) {
    const std::string path = TargetDirectory() + name;
    if (SamePath(path, archive_->path(), options_.rules)) {
      return Error{"check entry name", name,
                   "the entry would replace the archive being read"};
    }
    QUARLEX_RETURN_IF_ERROR(CheckEntryBounds(entry, archive_->Length()));
    std::vector<uint8_t> input(static_cast<size_t>(entry.CompressedSize));
    QUARLEX_RETURN_IF_ERROR(archive_->ReadAt(entry.Offset, input));
    std::vector<uint8_t> output(static_cast<size_t>(entry.Size));
    QUARLEX_RETURN_IF_ERROR(DecompressEntry(input, output));
    input = {};
    QUARLEX_RETURN_IF_ERROR(files_.ReplaceFile(path, output));
    if (options_.on_file_written) options_.on_file_written(path, entry);
    return Status::Ok();
  }

  Error WithContext(const Error& inner) const {
    std::string operation = "unpack '" + archive_name_ + "'";
    if (current_entry_) {
      operation += ", entry '" + names_in_system_text_[*current_entry_] + "'";
    }
    operation += ": " + inner.operation;
    return Error{std::move(operation), inner.path, inner.reason};
  }

  const std::string& archive_name_;
  WindowOps& window_;
  FileServices& files_;
  NameConverter* names_;
  const UnpackOptions& options_;

  std::unique_ptr<ReadableFile> archive_;
  std::unique_ptr<LogWriter> log_;
  std::vector<ArchiveEntry> entries_;
  // entries_[i].Name in system text, as used for paths, the log and the
  // status line.
  std::vector<std::string> names_in_system_text_;
  // Index of the entry being handled, for the failure's reason.
  std::optional<size_t> current_entry_;
};

}  // namespace

Status UnpackArchive(const std::string& archive_name, UnpackContext& context) {
  ArchiveRun run(archive_name, context);
  return run.Run();
}

}  // namespace quarlex
