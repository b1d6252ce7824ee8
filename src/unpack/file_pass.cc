#include "unpack/file_pass.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace quarlex {
namespace {

// Whether an outcome taken from the workers is to be done again on the
// committer's thread: it may depend on what the workers did ahead of the
// committer, or on a path that is no longer the entry's.
bool RedoneInline(const JobFailure& failure) {
  switch (failure.kind) {
    case JobFailureKind::kSystem:
    case JobFailureKind::kStopped:
    case JobFailureKind::kOutOfMemory:
      return true;
    case JobFailureKind::kRefused:
    case JobFailureKind::kCorrupt:
      return false;
  }
  return true;
}

class Committer {
 public:
  Committer(const FilePassSettings& settings, const FilePlan& plan,
            const FilePassHooks& hooks)
      : s_(settings), plan_(plan), hooks_(hooks) {
    if (settings.threads > 1) {
      // The one-thread source that takes over from the workers, made
      // before them, as one thread makes it: where memory runs out on the
      // workers, the redo on this thread must not have to find its buffers
      // then. What only threads need comes after, and where it cannot be
      // had the pass goes on as on one thread.
      spare_ = std::make_unique<InlineJobSource>(settings.job, plan);
      try {
        auto threaded = std::make_unique<ThreadedJobSource>(
            settings.job, plan, settings.threads, settings.bounds, hooks.on_warning);
        if (threaded->started() > 0) {
          threaded_ = threaded.get();
          source_ = std::move(threaded);
        }
      } catch (const std::bad_alloc&) {
      }
      threads_unavailable_ = threaded_ == nullptr;
    }
    if (!source_) {
      source_ = spare_ ? std::move(spare_)
                       : std::make_unique<InlineJobSource>(settings.job, plan);
    }
  }

  // Removes what is staged and not taken, and the outcome in hand, when
  // the committer is left early (by a failure or an exception).
  ~Committer() {
    DropHeld();
    source_.reset();
  }

  // Threads were asked for and none could be had.
  bool threads_unavailable() const { return threads_unavailable_; }

  Status Run() {
    const auto entries = s_.job.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].Kind != kEntryFile) continue;
      QUARLEX_RETURN_IF_ERROR(hooks_.show_entry(i));
      const size_t j = plan_.job_of_entry[i];
      if (j == kNoJob) continue;
      const std::string path = hooks_.path_of(i);
      // The workers' outcome first; where it may differ from one thread's,
      // once more on this thread, which decides.
      for (bool first = true;; first = false) {
        held_ = first ? source_->Take(j, path) : GoInline(j, path);
        const bool may_redo = threaded_ != nullptr;
        if (held_.failure) {
          if (may_redo && RedoneInline(*held_.failure)) continue;
          return held_.failure->error;
        }
        if (held_.skipped) break;
        const StagedFile staged = std::move(*held_.staged);
        held_.staged.reset();
        // A commit that fails removes its temporary file.
        Status committed = s_.job.files->CommitStagedFile(staged);
        if (committed.ok()) {
          if (hooks_.on_file_written) hooks_.on_file_written(staged.path, entries[i]);
          break;
        }
        if (!may_redo) return committed;
      }
      source_->Committed(j);
    }
    return Status::Ok();
  }

 private:
  // Cancels the workers (what they staged goes) and does job `j` and every
  // later one on this thread.
  JobOutcome GoInline(size_t j, const std::string& path) {
    DropHeld();
    threaded_->Cancel();
    threaded_ = nullptr;
    source_ = std::move(spare_);
    return source_->Take(j, path);
  }

  void DropHeld() {
    if (held_.staged) {
      (void)s_.job.files->RemoveStagedFile(*held_.staged);
      held_.staged.reset();
    }
  }

  const FilePassSettings& s_;
  const FilePlan& plan_;
  const FilePassHooks& hooks_;
  std::unique_ptr<JobSource> source_;
  ThreadedJobSource* threaded_ = nullptr;  // source_, while it is the threaded one
  std::unique_ptr<JobSource> spare_;       // while threaded_: the one to go on with
  bool threads_unavailable_ = false;
  JobOutcome held_;  // the outcome being committed
};

}  // namespace

Status RunFilePass(const FilePassSettings& settings, const FilePlan& plan,
                   const FilePassHooks& hooks) {
  Committer committer(settings, plan, hooks);
  return committer.Run();
}

Result<bool> RunFilePassOnThreads(const FilePassSettings& settings, const FilePlan& plan,
                                  const FilePassHooks& hooks) {
  std::optional<Committer> committer;
  committer.emplace(settings, plan, hooks);
  if (committer->threads_unavailable()) return false;
  QUARLEX_RETURN_IF_ERROR(committer->Run());
  return true;
}

}  // namespace quarlex
