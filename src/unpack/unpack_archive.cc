#include "unpack/unpack_archive.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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

// Grow-only memory for one entry's compressed and decoded bytes, reused
// from entry to entry: once the largest entry so far fits, a file costs no
// allocation, zero-filling or fresh pages. The decoder needs no zeroed
// output. Holds at most the largest compressed and decoded sizes.
class EntryBuffers {
 public:
  std::span<uint8_t> Input(size_t size) { return Grow(input_, input_size_, size); }
  std::span<uint8_t> Output(size_t size) { return Grow(output_, output_size_, size); }

 private:
  static std::span<uint8_t> Grow(std::unique_ptr<uint8_t[]>& bytes, size_t& capacity,
                                 size_t size) {
    if (size > capacity) {
      bytes.reset();
      capacity = 0;
      bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
      capacity = size;
    }
    return {bytes.get(), size};
  }

  std::unique_ptr<uint8_t[]> input_;
  size_t input_size_ = 0;
  std::unique_ptr<uint8_t[]> output_;
  size_t output_size_ = 0;
};

// The directory a path's file lies in, as a key: components split at ''
// and '/', with empty and "." components left out, so that spellings of one
// directory meet.
std::string DirectoryKey(std::string_view path) {
  std::string key;
  size_t start = 0;
  std::string_view component;
  std::string_view pending;
  bool have_pending = false;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') continue;
    component = path.substr(start, i - start);
    start = i + 1;
    if (component.empty() || component == ".") continue;
    if (have_pending) {
      key += pending;
      key += '/';
    }
    pending = component;
    have_pending = true;
  }
  return key;  // the last component is the file's own name
}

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
      const std::string directory = TargetDirectory();
      QUARLEX_RETURN_IF_ERROR(log_->WriteLine(
          names_ ? names_->SystemToLogText(directory) : directory));
      return log_->WriteLine(archive_name_);
    };
    auto on_entry = [this](int, const ArchiveEntry& entry) -> Status {
      names_in_system_text_.push_back(ToSystem(entry.Name));
      current_entry_ = names_in_system_text_.size() - 1;
      QUARLEX_RETURN_IF_ERROR(log_->WriteLine(
          (entry.Kind == kEntryFile ? "F " : "D ") +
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

  // Shows file entry `i` of the table: its base name in the status line,
  // "i/(N-1)" in the tool tip and i/(N-1) on the bar. A one-entry table's
  // only entry is its last, so the bar shows it full.
  void ShowFileEntry(size_t i, const std::string& name) {
    const int64_t last = static_cast<int64_t>(entries_.size()) - 1;
    window_.SetStatus(archive_name_ + std::string(kUnpacking) +
                      std::string(BaseName(name)));
    window_.SetProgressToolTip(std::to_string(i) + "/" + std::to_string(last));
    window_.SetProgress(
        last == 0 ? 1.0f : static_cast<float>(i) / static_cast<float>(last));
  }

  Status WriteFiles() {
    if (UseThreads()) return WriteFilesOnThreads();
    for (size_t i = 0; i < entries_.size(); ++i) {
      const ArchiveEntry& entry = entries_[i];
      if (entry.Kind != kEntryFile) continue;
      const std::string& name = names_in_system_text_[i];
      current_entry_ = i;
      ShowFileEntry(i, name);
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
    return ExtractEntryAt(entry, name, TargetDirectory() + name);
  }

  Status ExtractEntryAt(const ArchiveEntry& entry, const std::string& name,
                        const std::string& path) {
    QUARLEX_RETURN_IF_ERROR(CheckEntryName(name, options_.rules));
    auto data = ReadAndDecode(entry, name, path, buffers_, false);
    if (!data.ok()) return data.error();
    if (options_.skip_identical) {
      auto same = files_.HasContent(path, *data);
      if (!same.ok()) return same.error();
      if (*same) return Status::Ok();
    }
    QUARLEX_RETURN_IF_ERROR(files_.ReplaceFile(path, *data));
    if (options_.on_file_written) options_.on_file_written(path, entry);
    return Status::Ok();
  }

  // The entry's decoded bytes, in `buffers`. `concurrently`: other threads
  // read the archive at the same time.
  Result<std::span<const uint8_t>> ReadAndDecode(const ArchiveEntry& entry,
                                                 const std::string& name,
                                                 const std::string& path,
                                                 EntryBuffers& buffers,
                                                 bool concurrently) {
    if (SamePath(path, archive_->path(), options_.rules)) {
      return Error{"check entry name", name,
                   "the entry would replace the archive being read"};
    }
    QUARLEX_RETURN_IF_ERROR(CheckEntryBounds(entry, archive_->Length()));
    std::span<uint8_t> input = buffers.Input(static_cast<size_t>(entry.CompressedSize));
    QUARLEX_RETURN_IF_ERROR(concurrently
                                ? archive_->ReadAtConcurrently(entry.Offset, input)
                                : archive_->ReadAt(entry.Offset, input));
    std::span<uint8_t> output = buffers.Output(static_cast<size_t>(entry.Size));
    QUARLEX_RETURN_IF_ERROR(DecompressEntry(input, output));
    return std::span<const uint8_t>(output);
  }

  // --- The file pass on several threads ---------------------------------
  //
  // Worker threads take the file entries with data, a directory's entries
  // at a time in table order, and read, check, decode and stage each one
  // (FileServices::StageFile: a new file created in place, or the new
  // content beside an existing file). This thread walks the table exactly
  // as the one-thread pass does, with the same window operations, and for
  // each such entry waits for its outcome and commits it. At the first
  // failure it stops the workers and removes whatever they staged for
  // later entries, so the tree is what one thread would have left.

  struct Job {
    size_t index;      // in the table
    std::string path;  // where the file goes
    // What the worker found; valid once `done`.
    Status status = Status::Ok();
    bool skipped = false;  // identical content already there
    // Whether the worker may compare with what is on disk: only the first
    // job for a path may, since an earlier job's file for the same path is
    // committed only later and the comparison would see the older content.
    bool may_skip = true;
    FileServices::StagedFile staged = {};
    bool done = false;
  };

  // Consecutive jobs of one directory, taken by one worker at a time.
  struct Task {
    size_t first_job, end_job;
    size_t directory;  // index into `directory_busy`
  };

  struct Pass {
    std::vector<Job> jobs;
    std::vector<size_t> job_of_entry;  // job index per table index, or npos
    std::vector<Task> tasks;
    std::vector<char> directory_busy;
    size_t first_open_task = 0;  // tasks before it are all taken
    std::vector<char> task_taken;
    bool stop = false;
    std::mutex mutex;
    std::condition_variable changed;
  };

  // How many jobs one task holds at most: small enough that the workers
  // follow the table closely, large enough that a task costs little.
  static constexpr size_t kJobsPerTask = 32;

  bool UseThreads() const {
    return options_.jobs > 1 && files_.SupportsConcurrentWrites();
  }

  Status WriteFilesOnThreads() {
    Pass pass;
    const std::string target = TargetDirectory();
    pass.job_of_entry.assign(entries_.size(), SIZE_MAX);
    std::map<std::string, size_t> directory_of_key;
    std::vector<size_t> open_task_of_directory;
    std::set<std::string> file_keys;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const ArchiveEntry& entry = entries_[i];
      if (entry.Kind != kEntryFile || entry.CompressedSize <= 0 || entry.Size <= 0) {
        continue;
      }
      const size_t job = pass.jobs.size();
      pass.job_of_entry[i] = job;
      pass.jobs.push_back(Job{i, target + names_in_system_text_[i]});
      pass.jobs.back().may_skip =
          file_keys
              .insert(DirectoryKey(pass.jobs.back().path) +
                      std::string(BaseName(pass.jobs.back().path)))
              .second;
      auto [it, inserted] =
          directory_of_key.emplace(DirectoryKey(pass.jobs.back().path),
                                   open_task_of_directory.size());
      if (inserted) open_task_of_directory.push_back(SIZE_MAX);
      size_t& open = open_task_of_directory[it->second];
      // A directory's task goes on while its jobs are consecutive.
      if (open != SIZE_MAX && pass.tasks[open].end_job == job &&
          job - pass.tasks[open].first_job < kJobsPerTask) {
        pass.tasks[open].end_job = job + 1;
      } else {
        open = pass.tasks.size();
        pass.tasks.push_back(Task{job, job + 1, it->second});
      }
    }
    pass.directory_busy.assign(open_task_of_directory.size(), 0);
    pass.task_taken.assign(pass.tasks.size(), 0);

    const size_t threads = std::min<size_t>(static_cast<size_t>(options_.jobs),
                                            std::max<size_t>(1, pass.tasks.size()));
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([this, &pass] { Work(pass); });
    }
    size_t failed_job = pass.jobs.size();  // none: every job committed
    Status result = WalkFiles(pass, failed_job);
    {
      std::lock_guard<std::mutex> lock(pass.mutex);
      pass.stop = true;
    }
    pass.changed.notify_all();
    for (auto& worker : workers) worker.join();
    // Whatever the workers staged for entries the walk never committed goes
    // again: on one thread those entries would not have been reached.
    const size_t first_uncommitted = failed_job;
    for (size_t j = first_uncommitted; j < pass.jobs.size(); ++j) {
      const Job& job = pass.jobs[j];
      if (job.done && job.status.ok() && !job.skipped) {
        (void)files_.RemoveStagedFile(job.staged, job.path);
      }
    }
    // A worker met its entry's failure while files of earlier entries were
    // not yet committed and files of later ones were staged, so the system's
    // reason can differ from the one-thread run's ("Not a directory" where a
    // later entry's file was staged in the way, "No such file" where an
    // earlier one was not yet there). Now that the tree is what one thread
    // would have left, the entry is tried again as one thread would, and
    // that failure is the one reported.
    if (first_uncommitted < pass.jobs.size()) {
      const Job& job = pass.jobs[first_uncommitted];
      if (job.done && !job.status.ok() && !result.ok() &&
          result.error() == job.status.error()) {
        Status again = ExtractEntryAt(entries_[job.index],
                                      names_in_system_text_[job.index], job.path);
        if (!again.ok()) return again;
      }
    }
    return result;
  }

  // The one-thread file pass, with each extraction replaced by waiting for
  // the workers' outcome and committing it. Sets `failed_job` to the first
  // job not committed when the pass fails, and to the number of jobs when it
  // succeeds.
  Status WalkFiles(Pass& pass, size_t& failed_job) {
    size_t next_job = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const ArchiveEntry& entry = entries_[i];
      if (entry.Kind != kEntryFile) continue;
      const std::string& name = names_in_system_text_[i];
      current_entry_ = i;
      ShowFileEntry(i, name);
      failed_job = next_job;
      QUARLEX_RETURN_IF_ERROR(PumpEvents());
      const size_t j = pass.job_of_entry[i];
      if (j == SIZE_MAX) continue;
      Job& job = pass.jobs[j];
      {
        std::unique_lock<std::mutex> lock(pass.mutex);
        pass.changed.wait(lock, [&] { return job.done; });
      }
      QUARLEX_RETURN_IF_ERROR(job.status);
      next_job = j + 1;
      if (job.skipped) continue;
      failed_job = j + 1;  // a failed commit leaves nothing to remove
      QUARLEX_RETURN_IF_ERROR(files_.CommitStagedFile(job.staged, job.path));
      if (options_.on_file_written) options_.on_file_written(job.path, entry);
    }
    failed_job = pass.jobs.size();
    current_entry_.reset();
    return Status::Ok();
  }

  // A worker: takes the earliest task whose directory no other worker is
  // writing into, runs its jobs, until the tasks run out or the pass stops.
  void Work(Pass& pass) {
    EntryBuffers buffers;
    std::unique_lock<std::mutex> lock(pass.mutex);
    while (true) {
      std::optional<size_t> picked;
      bool any_open = false;
      while (pass.first_open_task < pass.tasks.size() &&
             pass.task_taken[pass.first_open_task]) {
        ++pass.first_open_task;
      }
      for (size_t t = pass.first_open_task; t < pass.tasks.size(); ++t) {
        if (pass.task_taken[t]) continue;
        any_open = true;
        if (!pass.directory_busy[pass.tasks[t].directory]) {
          picked = t;
          break;
        }
      }
      if (pass.stop || !any_open) return;
      if (!picked) {
        pass.changed.wait(lock);
        continue;
      }
      const Task task = pass.tasks[*picked];
      pass.task_taken[*picked] = 1;
      pass.directory_busy[task.directory] = 1;
      for (size_t j = task.first_job; j < task.end_job && !pass.stop; ++j) {
        lock.unlock();
        Job& job = pass.jobs[j];
        RunJob(job, buffers);
        lock.lock();
        job.done = true;
        pass.changed.notify_all();
      }
      pass.directory_busy[task.directory] = 0;
      pass.changed.notify_all();
    }
  }

  // Everything ExtractEntry does for one entry, up to putting it in place;
  // the outcome goes into `job`.
  void RunJob(Job& job, EntryBuffers& buffers) {
    try {
      const ArchiveEntry& entry = entries_[job.index];
      const std::string& name = names_in_system_text_[job.index];
      job.status = CheckEntryName(name, options_.rules);
      if (!job.status.ok()) return;
      auto data = ReadAndDecode(entry, name, job.path, buffers, true);
      if (!data.ok()) {
        job.status = data.error();
        return;
      }
      if (options_.skip_identical && job.may_skip) {
        auto same = files_.HasContent(job.path, *data);
        if (!same.ok()) {
          job.status = same.error();
          return;
        }
        if (*same) {
          job.skipped = true;
          return;
        }
      }
      auto staged = files_.StageFile(job.path, *data);
      if (!staged.ok()) {
        job.status = staged.error();
        return;
      }
      job.staged = std::move(*staged);
    } catch (const std::bad_alloc&) {
      job.status = Error{"allocate memory", "", "out of memory"};
    }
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
  // The one-thread file pass's memory for entries.
  EntryBuffers buffers_;
};

}  // namespace

Status UnpackArchive(const std::string& archive_name, UnpackContext& context) {
  ArchiveRun run(archive_name, context);
  return run.Run();
}

}  // namespace quarlex
