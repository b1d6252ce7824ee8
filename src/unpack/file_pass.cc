#include "unpack/file_pass.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive/decompress.h"
#include "base/errors.h"

namespace quarlex {
namespace {

// Lets threads wait for a condition on atomics that other threads change,
// at no system call for either side while nobody has to wait. A changer
// stores (sequentially consistent), then calls WakeAll; a waiter counts
// itself in before it looks again, so either the changer sees the waiter
// and wakes it, or the waiter sees the change.
class Waker {
 public:
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Waiting is the common case for the committer, whose jobs are usually
  // a few microseconds from done: it spins briefly, then yields its CPU a
  // few times (a worker on the same CPU then runs), and only then sleeps,
  // since a sleep and its wake-up cost far more than a file does.
  template <typename Ready>
  void WaitUntil(Ready ready) {
    for (int spin = 0; spin < 64; ++spin) {
      if (ready()) return;
      CpuRelax();
    }
    for (int yield = 0; yield < 64; ++yield) {
      if (ready()) return;
      std::this_thread::yield();
    }
#if defined(_WIN32)
    std::unique_lock<std::mutex> lock(mutex_);
    waiters_.fetch_add(1);
    while (!ready()) changed_.wait(lock);
    waiters_.fetch_sub(1);
#else
    while (true) {
      const uint32_t seen = epoch_.load();
      waiters_.fetch_add(1);
      const bool done = ready();
      if (!done) epoch_.wait(seen);
      waiters_.fetch_sub(1);
      if (done) return;
    }
#endif
  }

  // Called after the state that `ready` reads has changed. A waiter counts
  // itself before it looks at the state, so a waker that finds no waiter
  // knows every later look sees the change.
  void WakeAll() {
#if defined(_WIN32)
    if (waiters_.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
#else
    epoch_.fetch_add(1);
    if (waiters_.load() != 0) epoch_.notify_all();
#endif
  }

 private:
  std::atomic<int> waiters_{0};
#if defined(_WIN32)
  // The Windows build waits on a condition variable: the atomic waits of
  // its runtime lose wake-ups where the system has no futex.
  std::mutex mutex_;
  std::condition_variable changed_;
#else
  // Bumped by every WakeAll; a waiter sleeps until it moves.
  std::atomic<uint32_t> epoch_{0};
#endif
};

// What became of one job.
struct Outcome {
  Status status = Status::Ok();
  // The failure came from the file system while writing or comparing: it
  // may depend on what other jobs did ahead of the committer.
  bool file_system = false;
  bool skipped = false;        // identical content already there
  std::optional<StagedFile> staged;
};

// A worker's memory: one read chunk (or a batch's bytes) and, for
// comparisons, the bytes of the file on disk.
struct WorkerBuffers {
  std::unique_ptr<uint8_t[]> read =
      std::make_unique_for_overwrite<uint8_t[]>(kFilePassReadChunk);
  std::unique_ptr<uint8_t[]> compare;
  // The archive bytes [loaded_begin, loaded_end) are in `read`.
  int64_t loaded_begin = 0;
  int64_t loaded_end = 0;
  // Reused from entry to entry, so that a worker allocates its decoder once.
  std::optional<EntryDecoder> decoder;
  // A batch's read failed: the failure of its first job that it covered.
  size_t failed_read_job = kNoJob;
  Status failed_read = Status::Ok();
};

class FilePass {
 public:
  FilePass(const FilePassSettings& settings, const FilePlan& plan,
           const FilePassHooks& hooks)
      : s_(settings),
        plan_(plan),
        hooks_(hooks),
        outcomes_(plan.jobs.size()),
        done_(std::make_unique<std::atomic<uint32_t>[]>(plan.jobs.size())) {}

  // Also when the committer is left by an exception.
  ~FilePass() { Finish(); }

  Status Run() {
    StartWorkers();
    Status result = Commit();
    Finish();
    return result;
  }

 private:
  // --- The committer ------------------------------------------------------

  Status Commit() {
    for (size_t i = 0; i < s_.entries.size(); ++i) {
      if (s_.entries[i].Kind != kEntryFile) continue;
      QUARLEX_RETURN_IF_ERROR(hooks_.show_entry(i));
      const size_t j = plan_.job_of_entry[i];
      if (j == kNoJob) continue;
      const FileJob& job = plan_.jobs[j];
      if (workers_.empty()) {
        LoadBatchFor(j, inline_buffers_);
        outcomes_[j] = RunJob(j, hooks_.path_of ? hooks_.path_of(i) : job.path,
                              inline_buffers_);
      } else {
        job_done_.WaitUntil([&] { return done_[j].load() != 0; });
        if (outcomes_[j].file_system) {
          FinishOnThisThread(j);
          inline_buffers_.loaded_end = inline_buffers_.loaded_begin;
          outcomes_[j] = RunJob(j, job.path, inline_buffers_);
        }
      }
      Outcome& outcome = outcomes_[j];
      QUARLEX_RETURN_IF_ERROR(outcome.status);
      if (!outcome.skipped) {
        const StagedFile staged = std::move(*outcome.staged);
        outcome.staged.reset();
        Status committed = s_.files->CommitStagedFile(staged);
        if (!committed.ok() && !workers_.empty()) {
          // The commit removed its temporary file; try the entry again with
          // nothing staged ahead of it.
          FinishOnThisThread(j);
          inline_buffers_.loaded_end = inline_buffers_.loaded_begin;
          outcome = RunJob(j, job.path, inline_buffers_);
          QUARLEX_RETURN_IF_ERROR(outcome.status);
          committed = Status::Ok();
          if (!outcome.skipped) {
            const StagedFile again = std::move(*outcome.staged);
            outcome.staged.reset();
            committed = s_.files->CommitStagedFile(again);
          }
        }
        if (!committed.ok()) {
          first_uncommitted_ = j + 1;
          return committed;
        }
        if (!outcome.skipped && hooks_.on_file_written) {
          hooks_.on_file_written(staged.path, s_.entries[i]);
        }
      }
      MarkCommitted(j);
    }
    return Status::Ok();
  }

  // Stops the workers; whatever was staged and not committed goes, since
  // one thread would not have reached those entries.
  void Finish() {
    StopWorkers();
    for (size_t j = first_uncommitted_; j < plan_.jobs.size(); ++j) {
      RemoveStaged(j);
    }
  }

  void MarkCommitted(size_t j) {
    first_uncommitted_ = j + 1;
    if (workers_.empty()) return;
    bytes_ahead_.fetch_sub(s_.entries[plan_.jobs[j].entry].Size,
                           std::memory_order_relaxed);
    committed_.store(j + 1);
    commit_made_.WakeAll();
  }

  // Stops the workers and removes what they staged beyond job `j`, so that
  // the pass goes on as one thread from `j`.
  void FinishOnThisThread(size_t j) {
    StopWorkers();
    stop_.store(false, std::memory_order_relaxed);
    for (size_t k = j + 1; k < plan_.jobs.size(); ++k) RemoveStaged(k);
  }

  void RemoveStaged(size_t j) {
    Outcome& outcome = outcomes_[j];
    if (outcome.staged) {
      (void)s_.files->RemoveStagedFile(*outcome.staged);
      outcome.staged.reset();
    }
  }

  // --- The workers --------------------------------------------------------

  void StartWorkers() {
    const size_t wanted = std::min<size_t>(
        s_.threads > 1 ? static_cast<size_t>(s_.threads) : 0, plan_.batches.size());
    if (wanted < 2) return;
    try {
      for (size_t t = 0; t < wanted; ++t) {
        workers_.emplace_back([this] { Work(); });
      }
    } catch (const std::system_error&) {
      // Fewer threads than asked: the pass still runs on those started.
      if (hooks_.on_warning) {
        hooks_.on_warning("could start only " + std::to_string(workers_.size()) +
                          " of " + std::to_string(wanted) + " threads");
      }
    }
  }

  void StopWorkers() {
    if (workers_.empty()) return;
    stop_.store(true, std::memory_order_relaxed);
    committed_.store(kStopping);
    commit_made_.WakeAll();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

  void Work() {
    WorkerBuffers buffers;
    while (!stop_.load(std::memory_order_relaxed)) {
      const size_t b = next_batch_.fetch_add(1, std::memory_order_relaxed);
      if (b >= plan_.batches.size()) return;
      const JobBatch& batch = plan_.batches[b];
      LoadBatch(batch, buffers);
      for (size_t j = batch.first_job; j < batch.end_job; ++j) {
        if (!Admit(j)) return;
        outcomes_[j] = RunJob(j, plan_.jobs[j].path, buffers);
        done_[j].store(1);
        job_done_.WakeAll();
      }
    }
  }

  // Waits until job `j` may start: the previous job of its file is
  // committed, and what is staged ahead of the committer leaves room (the
  // first job in line always may). False when the pass stops.
  bool Admit(size_t j) {
    const FileJob& job = plan_.jobs[j];
    const int64_t size = s_.entries[job.entry].Size;
    while (true) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      const size_t committed = committed_.load();
      if (committed == kStopping) return false;
      const bool after_previous = job.previous == kNoJob || job.previous < committed;
      if (after_previous) {
        if (j == committed) {
          bytes_ahead_.fetch_add(size, std::memory_order_relaxed);
          return true;
        }
        if (j < committed + kFilePassFilesAhead) {
          int64_t ahead = bytes_ahead_.load(std::memory_order_relaxed);
          while (ahead + size <= kFilePassBytesAhead) {
            if (bytes_ahead_.compare_exchange_weak(ahead, ahead + size,
                                                   std::memory_order_relaxed)) {
              return true;
            }
          }
        }
      }
      commit_made_.WaitUntil([&] { return committed_.load() != committed; });
    }
  }

  // Reads the archive bytes of a batch's jobs in one read when they fit a
  // chunk; otherwise each job reads its own.
  void LoadBatch(const JobBatch& batch, WorkerBuffers& buffers) {
    buffers.loaded_begin = buffers.loaded_end = 0;
    buffers.failed_read_job = kNoJob;
    int64_t low = INT64_MAX, high = 0;
    size_t first = kNoJob;
    for (size_t j = batch.first_job; j < batch.end_job; ++j) {
      const ArchiveEntry& entry = s_.entries[plan_.jobs[j].entry];
      if (!CheckEntryBounds(entry, s_.archive->Length()).ok()) continue;
      if (first == kNoJob) first = j;
      low = std::min<int64_t>(low, entry.Offset);
      high = std::max<int64_t>(
          high, entry.Offset + ReadableDataSize(entry, s_.archive->Length()));
    }
    if (low >= high || high - low > static_cast<int64_t>(kFilePassReadChunk)) return;
    Status read = s_.archive->ReadAt(
        low, std::span(buffers.read.get(), static_cast<size_t>(high - low)));
    if (read.ok()) {
      buffers.loaded_begin = low;
      buffers.loaded_end = high;
    } else {
      // As if the batch's first entry had been read alone; the others read
      // their own bytes.
      buffers.failed_read_job = first;
      buffers.failed_read = std::move(read);
    }
  }

  // On the caller's thread: reads the batch that job `j` opens.
  void LoadBatchFor(size_t j, WorkerBuffers& buffers) {
    while (next_batch_inline_ < plan_.batches.size() &&
           plan_.batches[next_batch_inline_].first_job < j) {
      ++next_batch_inline_;
    }
    if (next_batch_inline_ < plan_.batches.size() &&
        plan_.batches[next_batch_inline_].first_job == j) {
      LoadBatch(plan_.batches[next_batch_inline_], buffers);
      ++next_batch_inline_;
    }
  }

  // --- One job ------------------------------------------------------------

  // Decodes the entry of job `j` in chunks and hands each to `sink`, which
  // returns false (with `failed` set) to stop. The failure's Error, with
  // file_system left to the sink.
  template <typename Sink>
  Status Decode(size_t j, const ArchiveEntry& entry, WorkerBuffers& buffers,
                Sink&& sink) {
    if (buffers.failed_read_job == j) return buffers.failed_read;
    if (buffers.decoder) {
      buffers.decoder->Reset(entry.Size);
    } else {
      buffers.decoder.emplace(entry.Size);
    }
    EntryDecoder& decoder = *buffers.decoder;
    const int64_t begin = entry.Offset;
    // The bytes the archive holds: a stream that needs more runs out.
    const int64_t end = begin + ReadableDataSize(entry, s_.archive->Length());
    std::span<const uint8_t> input;
    int64_t next = begin;
    if (begin >= buffers.loaded_begin && end <= buffers.loaded_end) {
      input = std::span<const uint8_t>(
          buffers.read.get() + (begin - buffers.loaded_begin),
          static_cast<size_t>(end - begin));
      next = end;
    } else {
      buffers.loaded_begin = buffers.loaded_end = 0;  // the chunk is reused
    }
    while (!decoder.complete()) {
      if (!decoder.needs_input() && !decoder.pending_output().empty()) {
        QUARLEX_RETURN_IF_ERROR(sink(decoder.pending_output()));
        decoder.TakeOutput();
      }
      if (input.empty() && next < end) {
        if (stop_.load(std::memory_order_relaxed)) return StoppedError();
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(end - next, kFilePassReadChunk));
        std::span<uint8_t> chunk(buffers.read.get(), n);
        QUARLEX_RETURN_IF_ERROR(s_.archive->ReadAt(next, chunk));
        input = chunk;
        next += static_cast<int64_t>(n);
      }
      if (input.empty() && decoder.needs_input()) return decoder.InputEnded();
      Result<size_t> used = decoder.Feed(input);
      if (!used.ok()) return used.error();
      input = input.subspan(*used);
    }
    if (!decoder.pending_output().empty()) {
      QUARLEX_RETURN_IF_ERROR(sink(decoder.pending_output()));
    }
    return Status::Ok();
  }

  Outcome RunJob(size_t j, const std::string& path, WorkerBuffers& buffers) {
    try {
      return TryJob(j, path, buffers);
    } catch (const std::bad_alloc&) {
      Outcome outcome;
      outcome.status = OutOfMemoryError();
      return outcome;
    }
  }

  Outcome TryJob(size_t j, const std::string& path, WorkerBuffers& buffers) {
    const ArchiveEntry& entry = s_.entries[plan_.jobs[j].entry];
    const std::string& name = s_.system_names[plan_.jobs[j].entry];
    Outcome outcome;
    auto fail = [&outcome](Error error, bool file_system) {
      outcome.status = std::move(error);
      outcome.file_system = file_system;
      outcome.staged.reset();
      return std::move(outcome);
    };
    if (Status named = CheckEntryName(name, s_.rules); !named.ok()) {
      return fail(named.error(), false);
    }
    if (SamePath(path, s_.archive->path(), s_.rules)) {
      return fail(Error{"check entry name", name,
                        "the entry would replace the archive being read"},
                  false);
    }
    if (Status bounds = CheckEntryBounds(entry, s_.archive->Length()); !bounds.ok()) {
      return fail(bounds.error(), false);
    }

    // What is there already, when it may be left as it is.
    std::unique_ptr<ReadableFile> existing;
    if (s_.skip_identical) {
      auto opened = s_.files->OpenIfRegularFile(path);
      if (!opened.ok()) return fail(opened.error(), true);
      existing = std::move(*opened);
      if (existing && existing->Length() != entry.Size) existing.reset();
      if (existing && !buffers.compare) {
        buffers.compare =
            std::make_unique_for_overwrite<uint8_t[]>(EntryDecoder::kDefaultChunkSize);
      }
    }
    int64_t matched = 0;  // bytes found equal in `existing`
    std::unique_ptr<StagingFile> staging;
    bool sink_failed = false;  // the failure is the file system's

    auto begin_staging = [&]() -> Status {
      auto begun = s_.files->BeginStage(path);
      if (!begun.ok()) {
        if (!s_.directory_failures) return begun.error();
        return s_.directory_failures->Explain(path, begun.error());
      }
      staging = std::move(*begun);
      // The bytes found equal so far are those of the file on disk.
      for (int64_t at = 0; at < matched;) {
        const size_t n = static_cast<size_t>(
            std::min<int64_t>(matched - at, EntryDecoder::kDefaultChunkSize));
        std::span<uint8_t> part(buffers.compare.get(), n);
        QUARLEX_RETURN_IF_ERROR(existing->ReadAt(at, part));
        QUARLEX_RETURN_IF_ERROR(staging->Append(part));
        at += static_cast<int64_t>(n);
      }
      existing.reset();
      return Status::Ok();
    };
    auto sink = [&](std::span<const uint8_t> chunk) -> Status {
      if (stop_.load(std::memory_order_relaxed)) return StoppedError();
      Status s = Status::Ok();
      if (existing) {
        std::span<uint8_t> theirs(buffers.compare.get(), chunk.size());
        s = existing->ReadAt(matched, theirs);
        if (s.ok() && std::memcmp(theirs.data(), chunk.data(), chunk.size()) == 0) {
          matched += static_cast<int64_t>(chunk.size());
          return s;
        }
        if (s.ok()) s = begin_staging();
      } else if (!staging) {
        s = begin_staging();
      }
      if (s.ok()) s = staging->Append(chunk);
      sink_failed = !s.ok();
      return s;
    };

    Status decoded = Decode(j, entry, buffers, sink);
    if (!decoded.ok()) {
      const bool stopped = decoded.error() == StoppedError();
      return fail(decoded.error(), sink_failed && !stopped);
    }
    if (existing) {
      outcome.skipped = true;
      return outcome;
    }
    auto finished = staging->Finish();
    staging.reset();
    if (!finished.ok()) return fail(finished.error(), true);
    outcome.staged = std::move(*finished);
    if (!outcome.staged->created) {
      Status checked = CheckNotProtected(path, name);
      if (!checked.ok()) {
        (void)s_.files->RemoveStagedFile(*outcome.staged);
        return fail(checked.error(), !IsRefusal(checked.error()));
      }
    }
    return outcome;
  }

  static bool IsRefusal(const Error& error) {
    return error.operation == "check entry name";
  }

  // Refuses a replacement of the archive or the log.
  Status CheckNotProtected(const std::string& path, const std::string& name) {
    auto there = s_.files->Inspect(path, /*follow_links=*/false);
    if (!there.ok()) return there.error();
    if (!*there) return Status::Ok();
    struct Protected {
      const std::string& path;
      const std::optional<FileIdentity>& identity;
      const char* reason;
    };
    for (const Protected& p :
         {Protected{s_.archive_path, s_.archive_identity,
                    "the entry would replace the archive being read"},
          Protected{s_.log_path, s_.log_identity,
                    "the entry would replace the extraction log"}}) {
      if (p.path.empty() && !p.identity) continue;
      auto same = MayBeSameFile(*s_.files, path, **there, p.path, p.identity);
      if (!same.ok()) return same.error();
      if (*same) return Error{"check entry name", name, p.reason};
    }
    return Status::Ok();
  }

  const FilePassSettings& s_;
  const FilePlan& plan_;
  const FilePassHooks& hooks_;

  // Per job: written by the worker that ran it before done_ is set, read
  // by the committer after; after the workers stop, the committer's alone.
  std::vector<Outcome> outcomes_;
  std::unique_ptr<std::atomic<uint32_t>[]> done_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> next_batch_{0};
  // Jobs before it are committed, or kStopping once the workers must stop.
  static constexpr size_t kStopping = SIZE_MAX;
  std::atomic<size_t> committed_{0};
  std::atomic<int64_t> bytes_ahead_{0};
  Waker job_done_;     // a job's outcome is in
  Waker commit_made_;  // committed_ changed
  std::atomic<bool> stop_{false};

  // The committer's own.
  size_t first_uncommitted_ = 0;
  size_t next_batch_inline_ = 0;
  WorkerBuffers inline_buffers_;
};

}  // namespace

Result<bool> MayBeSameFile(FileServices& files, const std::string& path,
                           const FileInfo& found, const std::string& protected_path,
                           std::optional<FileIdentity> identity) {
  if (identity && found.identity == *identity) return true;
  if (protected_path.empty() ||
      FoldedPathKey(path) != FoldedPathKey(protected_path)) {
    return false;
  }
  auto there = files.Inspect(protected_path, /*follow_links=*/false);
  if (!there.ok()) return there.error();
  return *there && (*there)->kind == found.kind && (*there)->size == found.size;
}

Status RunFilePass(const FilePassSettings& settings, const FilePlan& plan,
                   const FilePassHooks& hooks) {
  FilePass pass(settings, plan, hooks);
  return pass.Run();
}

}  // namespace quarlex
