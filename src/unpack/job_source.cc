#include "unpack/job_source.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "base/errors.h"

namespace quarlex {
namespace {

JobOutcome Failed(JobFailureKind kind, Error error) {
  JobOutcome outcome;
  outcome.failure = JobFailure{kind, std::move(error)};
  return outcome;
}

JobOutcome NotDoneHere() {
  return Failed(JobFailureKind::kStopped,
                Error{"unpack", "", "the job was not done for this path"});
}

}  // namespace

// --- InlineJobSource ------------------------------------------------------

InlineJobSource::InlineJobSource(const JobSettings& settings, const FilePlan& plan)
    : plan_(plan), runner_(settings, plan) {}

JobOutcome InlineJobSource::Take(size_t j, const std::string& path) {
  // The batch that job `j` opens is read in one piece; a source that starts
  // in the middle of a batch reads each of its jobs alone.
  while (next_batch_ < plan_.batches.size() && plan_.batches[next_batch_].first_job < j) {
    ++next_batch_;
  }
  if (next_batch_ < plan_.batches.size() && plan_.batches[next_batch_].first_job == j) {
    runner_.LoadBatch(plan_.batches[next_batch_]);
    ++next_batch_;
  }
  return runner_.Run(j, path);
}

// --- ThreadedJobSource ----------------------------------------------------

ThreadedJobSource::ThreadedJobSource(
    const JobSettings& settings, const FilePlan& plan, int threads, SourceBounds bounds,
    const std::function<void(const std::string&)>& on_warning)
    : s_(settings),
      plan_(plan),
      bounds_(bounds),
      outcomes_(plan.jobs.size()),
      done_(std::make_unique<std::atomic<uint32_t>[]>(plan.jobs.size())) {
  const size_t wanted = std::min<size_t>(threads > 0 ? static_cast<size_t>(threads) : 0,
                                         plan.batches.size());
  workers_.reserve(wanted);
  try {
    for (size_t t = 0; t < wanted; ++t) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  // Nothing may throw once workers run: they would outlive the source.
  if (workers_.size() < wanted && on_warning) {
    try {
      on_warning("could start only " + std::to_string(workers_.size()) + " of " +
                 std::to_string(wanted) + " threads");
    } catch (const std::bad_alloc&) {
    }
  }
}

ThreadedJobSource::~ThreadedJobSource() { Cancel(); }

JobOutcome ThreadedJobSource::Take(size_t j, const std::string& path) {
  if (cancelled_ || path != plan_.jobs[j].path) return NotDoneHere();
  job_done_.WaitUntil([&] { return done_[j].load() != 0 || broken_.load(); });
  if (done_[j].load() == 0) {
    return Failed(JobFailureKind::kOutOfMemory, OutOfMemoryError());
  }
  JobOutcome outcome = std::move(outcomes_[j]);
  outcomes_[j].staged.reset();
  return outcome;
}

void ThreadedJobSource::Committed(size_t j) {
  if (cancelled_) return;
  bytes_ahead_.fetch_sub(s_.entries[plan_.jobs[j].entry].Size, std::memory_order_relaxed);
  committed_.store(j + 1);
  commit_made_.WakeAll();
}

void ThreadedJobSource::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  cancel_.store(true, std::memory_order_relaxed);
  committed_.store(kStopping);
  commit_made_.WakeAll();
  for (WorkerThread& worker : workers_) worker.join();
  workers_.clear();
  for (JobOutcome& outcome : outcomes_) {
    if (outcome.staged) {
      (void)s_.files->RemoveStagedFile(*outcome.staged);
      outcome.staged.reset();
    }
  }
}

void ThreadedJobSource::Work() {
  try {
    JobRunner runner(s_, plan_, &cancel_);
    while (!cancel_.load(std::memory_order_relaxed)) {
      const size_t b = next_batch_.fetch_add(1, std::memory_order_relaxed);
      if (b >= plan_.batches.size()) return;
      const JobBatch& batch = plan_.batches[b];
      runner.LoadBatch(batch);
      for (size_t j = batch.first_job; j < batch.end_job; ++j) {
        if (!Admit(j)) return;
        outcomes_[j] = runner.Run(j, plan_.jobs[j].path);
        done_[j].store(1);
        job_done_.WakeAll();
      }
    }
  } catch (const std::bad_alloc&) {
    // Outside a job (its buffers, a batch's read): the jobs this worker
    // holds will not be done. The committer finds out when it waits for
    // one and goes on without the workers.
    broken_.store(true);
    job_done_.WakeAll();
  }
}

// Waits until job `j` may start: the previous job of its file is
// committed, and what is staged ahead of the committer leaves room (the
// first job in line always may). False when the source stops.
bool ThreadedJobSource::Admit(size_t j) {
  const FileJob& job = plan_.jobs[j];
  const int64_t size = s_.entries[job.entry].Size;
  while (true) {
    if (cancel_.load(std::memory_order_relaxed)) return false;
    const size_t committed = committed_.load();
    if (committed == kStopping) return false;
    const bool after_previous = job.previous == kNoJob || job.previous < committed;
    if (after_previous) {
      if (j == committed) {
        bytes_ahead_.fetch_add(size, std::memory_order_relaxed);
        return true;
      }
      if (j - committed < bounds_.files) {
        int64_t ahead = bytes_ahead_.load(std::memory_order_relaxed);
        while (ahead + size <= bounds_.bytes) {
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

}  // namespace quarlex
