// Where the file pass's committer gets each job's outcome from.
//
// The committer asks for the jobs in table order, each once (Take), and
// reports each one committed (Committed) before it asks for the next.
// InlineJobSource does each job when it is asked for, on the caller's
// thread. ThreadedJobSource does the jobs ahead on worker threads, within
// bounds in files and bytes, for the paths of the plan; the committer goes
// on with an InlineJobSource wherever one of its outcomes may differ from
// what one thread would get.
#ifndef QUARLEX_UNPACK_JOB_SOURCE_H_
#define QUARLEX_UNPACK_JOB_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/waiter.h"
#include "platform/worker_thread.h"
#include "unpack/file_job.h"
#include "unpack/file_plan.h"

namespace quarlex {

class JobSource {
 public:
  virtual ~JobSource() = default;

  // The outcome of job `j`, whose file the committer has at `path`. The
  // caller then holds what it staged.
  virtual JobOutcome Take(size_t j, const std::string& path) = 0;

  // Job `j` is committed (or its outcome dropped): jobs that wait for it
  // may start.
  virtual void Committed(size_t j) = 0;
};

// Each job done when it is taken, on the caller's thread.
class InlineJobSource : public JobSource {
 public:
  InlineJobSource(const JobSettings& settings, const FilePlan& plan);

  JobOutcome Take(size_t j, const std::string& path) override;
  void Committed(size_t) override {}

 private:
  const FilePlan& plan_;
  JobRunner runner_;
  size_t next_batch_ = 0;
};

// How far the workers may get ahead of the committer: at most `files` jobs
// past the first one not committed, and at most `bytes` of entry sizes
// staged and not committed. The first job in line may always start.
struct SourceBounds {
  size_t files = 1024;
  int64_t bytes = int64_t{64} << 20;
};

// The jobs done ahead on worker threads, each for the path the plan gives
// it. Workers take the plan's batches in table order; a job starts only
// once the previous job of its file (FileJob::previous) is committed.
class ThreadedJobSource : public JobSource {
 public:
  // Starts up to `threads` workers, no more than there are batches. Where
  // the system lets fewer start, `on_warning` hears of it and the source
  // works with those; check started() for none.
  ThreadedJobSource(const JobSettings& settings, const FilePlan& plan, int threads,
                    SourceBounds bounds,
                    const std::function<void(const std::string&)>& on_warning);
  // Cancels.
  ~ThreadedJobSource() override;

  // The workers started.
  size_t started() const { return workers_.size(); }

  // Waits for job `j`. When `path` is not the plan's path for it, or the
  // source has been cancelled or broken down (a worker could not allocate
  // what it needs), the outcome is a failure of kind kStopped or
  // kOutOfMemory, and nothing staged for it is handed over.
  JobOutcome Take(size_t j, const std::string& path) override;
  void Committed(size_t j) override;

  // Stops the workers and removes everything they staged that has not
  // been taken. Later Takes fail with kind kStopped.
  void Cancel();

 private:
  void Work();
  bool Admit(size_t j);

  const JobSettings& s_;
  const FilePlan& plan_;
  const SourceBounds bounds_;

  // Per job: written by the worker that ran it before done_ is set, read
  // by the committer after; once the workers stop, the committer's alone.
  std::vector<JobOutcome> outcomes_;
  std::unique_ptr<std::atomic<uint32_t>[]> done_;
  std::vector<WorkerThread> workers_;
  std::atomic<size_t> next_batch_{0};
  // Jobs before it are committed, or kStopping once the workers must stop.
  static constexpr size_t kStopping = SIZE_MAX;
  std::atomic<size_t> committed_{0};
  std::atomic<int64_t> bytes_ahead_{0};
  std::atomic<bool> cancel_{false};
  // A worker ran out of memory outside a job: the jobs of its batch may
  // never be done.
  std::atomic<bool> broken_{false};
  Waiter job_done_;         // a job's outcome is in, or broken_ was set
  Waiter commit_made_;      // committed_ changed
  bool cancelled_ = false;  // the committer's own
};

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_JOB_SOURCE_H_
