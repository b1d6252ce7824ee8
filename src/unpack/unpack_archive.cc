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

#include "base/errors.h"
#include "platform/host_paths.h"
#include "unpack/directory_pass.h"
#include "unpack/entry_names.h"
#include "unpack/file_pass.h"
#include "unpack/file_plan.h"
#include "unpack/run_checks.h"

namespace quarlex {
namespace {

constexpr std::string_view kLogName = "FS.log";
constexpr std::string_view kAnalyzing = " : Analyzing Structure";
constexpr std::string_view kUnpacking = " : Unpacking ";
constexpr std::string_view kDone = " : Done Unpacking";

// One archive's run. Holds what the run owns: the open archive, the open log
// and the table with its names in system text.
class ArchiveRun {
 public:
  ArchiveRun(const std::string& archive_name, UnpackContext& context)
      : archive_name_(archive_name),
        window_(*context.window),
        files_(*context.files),
        names_(context.names),
        options_(context.options),
        continues_run_(context.continues_run) {}

  Status Run() {
    Status s = RunPhases();
    // A run of one archive ends its confinement; one of several leaves it
    // to the next and to whoever runs them all.
    if (!continues_run_) (void)files_.ConfineWritesBelow("");
    if (s.ok()) {
      window_.SetProgress(0.0f);
      window_.SetStatus(archive_name_ + std::string(kDone));
      archive_.reset();
      log_.reset();
      return s;
    }
    window_.SetProgress(0.0f);
    window_.SetStatus(archive_name_ + std::string(kAbortedStatus));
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
    last_target_ =
        options_.output_directory ? *options_.output_directory : window_.Text1Text();
    return last_target_;
  }

  std::string ToSystem(const std::string& archive_text) {
    return names_ ? names_->ToSystem(archive_text) : archive_text;
  }

  Status PumpEvents() {
    if (window_.PumpEvents()) return Status::Ok();
    return StoppedError();
  }

  Status RunPhases() {
    try {
      QUARLEX_RETURN_IF_ERROR(OpenFiles());
      QUARLEX_RETURN_IF_ERROR(ReadTable());
      QUARLEX_RETURN_IF_ERROR(CheckTable());
      QUARLEX_RETURN_IF_ERROR(ConfineTo(JoinEntryPath(log_directory_, "")));
      QUARLEX_RETURN_IF_ERROR(MakeDirectories());
      return WriteFiles();
    } catch (const std::bad_alloc&) {
      return OutOfMemoryError();
    }
  }

  // Nothing written below the target may go through a link that another
  // process puts in place of one of its directories meanwhile: the file
  // services resolve every path below `root` from a handle of it. Changed
  // only when the target as read for the paths changes, so that no extra
  // reading of Text1 is made for it.
  Status ConfineTo(const std::string& root) {
    if (root == confined_root_) return Status::Ok();
    confined_root_ = root;
    return files_.ConfineWritesBelow(root);
  }

  Status OpenFiles() {
    // The archive's own name is kept as typed ('\' inside it is part of it
    // on POSIX); only the directory's final separator is the host's.
    auto archive =
        files_.OpenForReading(JoinEntryPath(SourceDirectory(), "") + archive_name_);
    if (!archive.ok()) return archive.error();
    archive_ = std::move(*archive);
    log_directory_ = TargetDirectory();
    log_path_ = JoinEntryPath(log_directory_, std::string(kLogName));
    if (!options_.write_log) return Status::Ok();
    const std::string& log_path = log_path_;
    constexpr const char* kLogIsArchive =
        "the extraction log would be the archive being read";
    if (SamePath(log_path, archive_->path(), options_.rules)) {
      return Error{"open for appending", log_path, kLogIsArchive};
    }
    // Opening appends nothing, the first line would: the log is looked at
    // before it is opened and after. Not through a link at its name: the
    // opening refuses any link with its own reason, one that loops too.
    auto there = files_.Inspect(log_path, /*follow_links=*/false);
    if (!there.ok()) return there.error();
    if (*there) {
      auto same = MayBeSameFile(files_, log_path, **there, archive_->path(),
                                archive_->Identity());
      if (!same.ok()) return same.error();
      if (*same) return Error{"open for appending", log_path, kLogIsArchive};
    }
    auto log = files_.OpenForAppending(log_path);
    if (!log.ok()) return log.error();
    log_ = std::move(*log);
    const std::optional<FileIdentity> archive_identity = archive_->Identity();
    if (archive_identity && log_->Identity() == archive_identity) {
      (void)log_->Close();
      log_.reset();
      return Error{"open for appending", log_path, kLogIsArchive};
    }
    return Status::Ok();
  }

  Status ReadTable() {
    window_.SetStatus(archive_name_ + std::string(kAnalyzing));
    QUARLEX_RETURN_IF_ERROR(PumpEvents());
    auto before_table = [this]() -> Status {
      if (!log_) return Status::Ok();
      const std::string directory = TargetDirectory();
      QUARLEX_RETURN_IF_ERROR(
          log_->WriteLine(names_ ? names_->SystemToLogText(directory) : directory));
      return log_->WriteLine(archive_name_);
    };
    auto on_entry = [this](int, const ArchiveEntry& entry) -> Status {
      names_in_system_text_.push_back(ToSystem(entry.Name));
      current_entry_ = names_in_system_text_.size() - 1;
      if (log_)
        QUARLEX_RETURN_IF_ERROR(
            log_->WriteLine((entry.Kind == kEntryFile ? "F " : "D ") +
                            (names_ ? names_->ToLogText(entry.Name) : entry.Name)));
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
    if (log_) {
      QUARLEX_RETURN_IF_ERROR(log_->WriteLine(""));
      // Closed at the end of the table phase, before anything is made: the
      // block is whole, and nothing holds the log for the rest of the run.
      // The file pass protects it by the identity it had.
      QUARLEX_RETURN_IF_ERROR(log_->Close());
      log_identity_ = log_->Identity();
      log_.reset();
    }
    if (options_.on_table) options_.on_table(entries_, names_in_system_text_);
    return Status::Ok();
  }

  // With a selection, the keys of the directories that lead to a selected
  // file.
  std::set<std::string> DirectoriesOfSelectedFiles() const {
    std::set<std::string> keys;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const std::string& name = names_in_system_text_[i];
      if (!IsFileJob(entries_[i], name, options_.select)) continue;
      std::string key = PathKey(name, options_.rules);
      for (size_t cut = key.rfind('/'); cut != std::string::npos && cut > 0;
           cut = key.rfind('/', cut - 1)) {
        if (!keys.insert(key.substr(0, cut)).second) break;
      }
    }
    return keys;
  }

  // The checks over the whole table, before anything is made: no two
  // stored names become one file, and the files and directories fit on the
  // target's file system (in the directory the log went to); where that
  // cannot be told, a warning.
  Status CheckTable() {
    QUARLEX_RETURN_IF_ERROR(
        CheckMergedNames(entries_, names_in_system_text_, options_.rules));
    std::vector<std::string> paths(entries_.size());
    std::vector<std::string> directories;
    std::optional<std::set<std::string>> wanted;
    if (options_.select) wanted = DirectoriesOfSelectedFiles();
    for (size_t i = 0; i < entries_.size(); ++i) {
      const std::string& name = names_in_system_text_[i];
      if (IsFileJob(entries_[i], name, options_.select)) {
        paths[i] = JoinEntryPath(log_directory_, name);
      }
      if (entries_[i].Kind == kEntryDirectory &&
          (!wanted || wanted->count(PathKey(name, options_.rules)))) {
        directories.push_back(name);
      }
    }
    auto space = CheckFreeSpace(files_, JoinEntryPath(log_directory_, ""), entries_,
                                paths, directories);
    if (!space.ok()) return space.error();
    if (!space->empty() && options_.on_warning) options_.on_warning(*space);
    return Status::Ok();
  }

  // Makes the directories the table lists, up to the first name the rules
  // refuse, which then fails the run.
  Status MakeDirectories() {
    std::optional<std::set<std::string>> wanted;
    if (options_.select) wanted = DirectoriesOfSelectedFiles();
    std::vector<std::string> paths;
    std::string first_target;  // as the first path was built, with its separator
    Status refused = Status::Ok();
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].Kind != kEntryDirectory) continue;
      const std::string& name = names_in_system_text_[i];
      if (wanted && !wanted->count(PathKey(name, options_.rules))) continue;
      refused = CheckEntryName(name, options_.rules);
      if (!refused.ok()) {
        current_entry_ = i;
        break;
      }
      const std::string target = TargetDirectory();
      if (paths.empty()) first_target = JoinEntryPath(target, "");
      paths.push_back(JoinEntryPath(target, name + "\\"));
    }
    if (!first_target.empty()) QUARLEX_RETURN_IF_ERROR(ConfineTo(first_target));
    const std::vector<std::string> to_make = DirectoryPathsToMake(paths);
    const auto made = MakeDirectoryPaths(files_, first_target, to_make,
                                         options_.jobs > 1 ? options_.jobs : 1,
                                         options_.stop_requested);
    if (!made.ok()) return made.error();
    for (size_t i = 0; i < to_make.size(); ++i) {
      // A directory that failed to appear shows up when a file is written
      // into it, and its failure then tells why.
      directory_failures_.Record(to_make[i], (*made)[i]);
    }
    QUARLEX_RETURN_IF_ERROR(refused);
    current_entry_.reset();
    return Status::Ok();
  }

  // Shows file entry `i` of the table: its base name in the status line,
  // "i/(N-1)" in the tool tip and i/(N-1) on the bar. A one-entry table's
  // only entry is its last, so the bar shows it full.
  void ShowFileEntry(size_t i, const std::string& name) {
    const int64_t last = static_cast<int64_t>(entries_.size()) - 1;
    window_.SetStatus(archive_name_ + std::string(kUnpacking) +
                      std::string(BaseName(name)));
    window_.SetProgressToolTip(std::to_string(i) + "/" + std::to_string(last));
    window_.SetProgress(last == 0 ? 1.0f
                                  : static_cast<float>(i) / static_cast<float>(last));
  }

  Status WriteFiles() {
    const int threads = options_.jobs > 1 ? options_.jobs : 1;
    // Workers build no path from Text1: they work ahead for the target as
    // last read, which holds until the first file entry's event point (no
    // events run since). The committer reads Text1 for each path as one
    // thread does, and takes the workers' outcome only where its path is
    // the planned one.
    const std::string& target = last_target_;
    if (threads > 1) QUARLEX_RETURN_IF_ERROR(ConfineTo(JoinEntryPath(target, "")));
    FilePassSettings settings;
    JobSettings& job = settings.job;
    job.files = &files_;
    job.archive = archive_.get();
    job.entries = entries_;
    job.system_names = names_in_system_text_;
    job.rules = options_.rules;
    job.skip_identical = options_.skip_identical;
    job.archive_path = archive_->path();
    job.archive_identity = archive_->Identity();
    job.log_path = log_path_;
    job.log_identity = log_identity_;
    job.directory_failures = &directory_failures_;
    settings.threads = threads;
    if (options_.source_bounds) settings.bounds = *options_.source_bounds;
    FilePassHooks hooks;
    hooks.show_entry = [this](size_t i) -> Status {
      current_entry_ = i;
      ShowFileEntry(i, names_in_system_text_[i]);
      return PumpEvents();
    };
    hooks.path_of = [this](size_t i) {
      return JoinEntryPath(TargetDirectory(), names_in_system_text_[i]);
    };
    hooks.on_file_written = options_.on_file_written;
    hooks.on_warning = options_.on_warning;
    if (threads > 1) {
      // What only threads need, where it cannot be had, leaves the pass to
      // one thread with the plan of one thread, as a run on one makes it.
      std::optional<FilePlan> plan;
      try {
        const DirectoryIdentities directories = InspectDirectories(
            files_, DirectoriesToInspect(entries_, names_in_system_text_, target,
                                         options_.rules, options_.select));
        plan.emplace(PlanFileJobs(entries_, names_in_system_text_, target,
                                  options_.select, directories, {}, /*ordered=*/true));
      } catch (const std::bad_alloc&) {
        plan.reset();
      }
      if (plan) {
        auto ran = RunFilePassOnThreads(settings, *plan, hooks);
        if (!ran.ok()) return ran.error();
        if (*ran) {
          current_entry_.reset();
          return Status::Ok();
        }
      }
      settings.threads = 1;
    }
    const FilePlan plan = PlanFileJobs(entries_, names_in_system_text_, target,
                                       options_.select, DirectoryIdentities(), {},
                                       /*ordered=*/false);
    QUARLEX_RETURN_IF_ERROR(RunFilePass(settings, plan, hooks));
    current_entry_.reset();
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
  // The target as read when the log was opened, and the log's path.
  std::string log_directory_;
  std::string log_path_;
  // The root the file services confine writes to, as last set.
  std::string confined_root_;
  // The target as TargetDirectory last read it.
  std::string last_target_;
  DirectoryFailures directory_failures_;
  std::unique_ptr<LogWriter> log_;  // open in the opening and table phases
  std::optional<FileIdentity> log_identity_;
  std::vector<ArchiveEntry> entries_;
  // entries_[i].Name in system text, as used for paths, the log and the
  // status line.
  std::vector<std::string> names_in_system_text_;
  // Index of the entry being handled, for the failure's reason.
  std::optional<size_t> current_entry_;
  const bool continues_run_;
};

}  // namespace

Status UnpackArchive(const std::string& archive_name, UnpackContext& context) {
  ArchiveRun run(archive_name, context);
  return run.Run();
}

}  // namespace quarlex
