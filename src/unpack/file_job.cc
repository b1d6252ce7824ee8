/*
 * Turns one planned entry into a staged file or a skip. LoadBatch can first fetch the bytes of
 * several jobs with one read; Run then checks name, target and bounds, and Decode pushes decoded
 * pieces into a sink that compares them with the file on disk or appends them to a staging file.
 * The read chunk, the loaded range and the compare buffer are shared by successive jobs, so a
 * runner handles one job at a time. A finished staged file is left to the caller.
 */
#include "unpack/file_job.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/errors.h"

namespace quarlex {
namespace {

JobFailure Failure(JobFailureKind kind, Error error) {
  return JobFailure{kind, std::move(error)};
}

JobFailure Cancelled() {
  return Failure(JobFailureKind::kStopped,
                 Error{"unpack", "", "cancelled by the file pass"});
}

}  // namespace

// The stream's callback is handed `this`, so the runner has to stay at one address while the
// stream can call it.
JobRunner::JobRunner(const JobSettings& settings, const FilePlan& plan,
                     const std::atomic<bool>* cancel)
    : s_(settings),
      plan_(plan),
      cancel_(cancel),
      read_(std::make_unique_for_overwrite<uint8_t[]>(kJobReadChunk)) {
  // Polled before each read of the archive, as the sink polls it before
  // each piece it writes.
  stream_.set_before_read(
      [](void* runner) -> Status {
        if (!static_cast<const JobRunner*>(runner)->cancelled()) return Status::Ok();
        return Cancelled().error;
      },
      this);
}

// Reads from the lowest offset to the highest end, gaps included: entries at 1000 with 200 bytes
// and at 1500 with 300 need one read of 800. Entries out of bounds are passed over here and
// reported by TryRun. Nothing is returned; a failed read is kept for Decode to report.
void JobRunner::LoadBatch(const JobBatch& batch) {
  loaded_begin_ = loaded_end_ = 0;
  failed_read_job_ = kNoJob;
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
  // With no usable entry `low` is still INT64_MAX and `high` 0, which ends here too. The jobs then
  // read their own bytes in Decode.
  if (low >= high || high - low > static_cast<int64_t>(kJobReadChunk)) return;
  Status read =
      s_.archive->ReadAt(low, std::span(read_.get(), static_cast<size_t>(high - low)));
  if (read.ok()) {
    loaded_begin_ = low;
    loaded_end_ = high;
  } else {
    // As if the batch's first entry had been read alone; the others read
    // their own bytes.
    failed_read_job_ = first;
    failed_read_ = read.error();
  }
}

// Decodes the entry of job `j` in chunks and hands each to `sink`, which
// returns its own failure (with its kind) to stop.
template <typename Sink>
std::optional<JobFailure> JobRunner::Decode(size_t j, const ArchiveEntry& entry,
                                            Sink&& sink) {
  if (failed_read_job_ == j) return Failure(JobFailureKind::kSystem, failed_read_);
  EntryStreamInput input;
  // The bytes the archive holds: a stream that needs more runs out.
  const int64_t end = entry.Offset + ReadableDataSize(entry, s_.archive->Length());
  // The entry has to lie wholly inside the loaded range; a partial overlap counts as not loaded.
  // In that case the range is given up, or a later job of the batch would take this entry's bytes
  // for the batch's.
  if (entry.Offset >= loaded_begin_ && end <= loaded_end_) {
    input.preloaded = std::span<const uint8_t>(
        read_.get(), static_cast<size_t>(loaded_end_ - loaded_begin_));
    input.preloaded_at = loaded_begin_;
  } else {
    loaded_begin_ = loaded_end_ = 0;  // the chunk is reused
  }
  input.read_buffer = std::span<uint8_t>(read_.get(), kJobReadChunk);
  // Keeps the sink's failure with its kind, which the Status returned to the stream cannot carry.
  std::optional<JobFailure> sink_failure;
  auto failed = stream_.DecodeTellingSide(
      *s_.archive, entry,
      [&](std::span<const uint8_t> piece) -> Status {
        sink_failure = sink(piece);
        if (!sink_failure) return Status::Ok();
        return sink_failure->error;
      },
      input);
  if (!failed) return std::nullopt;
  switch (failed->side) {
    case StreamFailureSide::kSink:
      return std::move(*sink_failure);
    case StreamFailureSide::kBeforeRead:
      return Cancelled();
    case StreamFailureSide::kRead:
      return Failure(JobFailureKind::kSystem, std::move(failed->error));
    case StreamFailureSide::kData:
      break;
  }
  return Failure(JobFailureKind::kCorrupt, std::move(failed->error));
}

JobOutcome JobRunner::Run(size_t j, const std::string& path) {
  try {
    return TryRun(j, path);
  } catch (const std::bad_alloc&) {
    JobOutcome outcome;
    outcome.failure = Failure(JobFailureKind::kOutOfMemory, OutOfMemoryError());
    return outcome;
  }
}

JobOutcome JobRunner::TryRun(size_t j, const std::string& path) {
  const ArchiveEntry& entry = s_.entries[plan_.jobs[j].entry];
  const std::string& name = s_.system_names[plan_.jobs[j].entry];
  JobOutcome outcome;
  // Moves `outcome` away, so its result has to be returned at once. Resetting `staged` keeps a
  // failed outcome from carrying a file.
  auto fail = [&outcome](JobFailure failure) {
    outcome.failure = std::move(failure);
    outcome.staged.reset();
    return std::move(outcome);
  };
  if (Status named = CheckEntryName(name, s_.rules); !named.ok()) {
    return fail(Failure(JobFailureKind::kRefused, named.error()));
  }
  if (SamePath(path, s_.archive->path(), s_.rules)) {
    return fail(Failure(JobFailureKind::kRefused,
                        Error{"check entry name", name,
                              "the entry would replace the archive being read"}));
  }
  if (Status bounds = CheckEntryBounds(entry, s_.archive->Length()); !bounds.ok()) {
    return fail(Failure(JobFailureKind::kCorrupt, bounds.error()));
  }

  // What is there already, when it may be left as it is.
  std::unique_ptr<ReadableFile> existing;
  if (s_.skip_identical) {
    auto opened = s_.files->OpenIfRegularFile(path);
    if (!opened.ok()) return fail(Failure(JobFailureKind::kSystem, opened.error()));
    existing = std::move(*opened);
    if (existing && existing->Length() != entry.Size) existing.reset();
    if (existing && !compare_) {
      compare_ =
          std::make_unique_for_overwrite<uint8_t[]>(EntryDecoder::kDefaultChunkSize);
    }
  }
  int64_t matched = 0;  // bytes found equal in `existing`
  std::unique_ptr<StagingFile> staging;

  // Runs at the first piece that differs, or at the first piece when there is nothing to compare.
  // If 300 bytes had matched, they are copied from the old file before the sink appends the
  // differing piece, because the earlier pieces were not kept.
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
      std::span<uint8_t> part(compare_.get(), n);
      QUARLEX_RETURN_IF_ERROR(existing->ReadAt(at, part));
      QUARLEX_RETURN_IF_ERROR(staging->Append(part));
      at += static_cast<int64_t>(n);
    }
    // Switches the sink from comparing to appending, and tells the end of TryRun that the entry is
    // not a skip.
    existing.reset();
    return Status::Ok();
  };
  auto sink = [&](std::span<const uint8_t> chunk) -> std::optional<JobFailure> {
    if (cancelled()) return Cancelled();
    Status s = Status::Ok();
    if (existing) {
      // Needs pieces no longer than kDefaultChunkSize, the length of `compare_`.
      std::span<uint8_t> theirs(compare_.get(), chunk.size());
      s = existing->ReadAt(matched, theirs);
      if (s.ok() && std::memcmp(theirs.data(), chunk.data(), chunk.size()) == 0) {
        matched += static_cast<int64_t>(chunk.size());
        return std::nullopt;
      }
      if (s.ok()) s = begin_staging();
    } else if (!staging) {
      s = begin_staging();
    }
    if (s.ok()) s = staging->Append(chunk);
    if (s.ok()) return std::nullopt;
    return Failure(JobFailureKind::kSystem, s.error());
  };

  if (auto failed = Decode(j, entry, sink)) return fail(std::move(*failed));
  // Still set only when no piece differed, and its length was compared with the entry's before
  // decoding.
  if (existing) {
    outcome.skipped = true;
    return outcome;
  }
  // `staging` is made by the sink, so a successful decode has to deliver at least one piece, even
  // for an empty entry.
  auto finished = staging->Finish();
  staging.reset();
  if (!finished.ok()) return fail(Failure(JobFailureKind::kSystem, finished.error()));
  outcome.staged = std::move(*finished);
  // fail() drops `staged`, so the staged file is removed before it is called. The result of the
  // removal is ignored to let the refusal stand as the reason.
  if (!outcome.staged->created) {
    if (auto refused = CheckNotProtected(path, name)) {
      (void)s_.files->RemoveStagedFile(*outcome.staged);
      return fail(std::move(*refused));
    }
  }
  return outcome;
}

// Refuses a replacement of the archive or the log.
std::optional<JobFailure> JobRunner::CheckNotProtected(const std::string& path,
                                                       const std::string& name) {
  auto there = s_.files->Inspect(path, /*follow_links=*/false);
  if (!there.ok()) return Failure(JobFailureKind::kSystem, there.error());
  if (!*there) return std::nullopt;
  struct Protected {
    const std::string& path;
    const std::optional<FileIdentity>& identity;
    const char* reason;
  };
  for (const Protected& p : {Protected{s_.archive_path, s_.archive_identity,
                                       "the entry would replace the archive being read"},
                             Protected{s_.log_path, s_.log_identity,
                                       "the entry would replace the extraction log"}}) {
    // With neither a path nor an identity there is nothing to compare. An identity without a path
    // is still checked.
    if (p.path.empty() && !p.identity) continue;
    auto same = MayBeSameFile(*s_.files, path, **there, p.path, p.identity);
    if (!same.ok()) return Failure(JobFailureKind::kSystem, same.error());
    if (*same)
      return Failure(JobFailureKind::kRefused, Error{"check entry name", name, p.reason});
  }
  return std::nullopt;
}

// Answers true in doubt. Equal identities settle it; otherwise the folded paths must agree and
// both files have the same kind and size. So "fs.log" and "FS.LOG", each 120 bytes, count as one
// even where the file system keeps them apart, which costs a refusal and not the file.
Result<bool> MayBeSameFile(FileServices& files, const std::string& path,
                           const FileInfo& found, const std::string& protected_path,
                           std::optional<FileIdentity> identity) {
  if (identity && found.identity == *identity) return true;
  if (protected_path.empty() || FoldedPathKey(path) != FoldedPathKey(protected_path)) {
    return false;
  }
  auto there = files.Inspect(protected_path, /*follow_links=*/false);
  if (!there.ok()) return there.error();
  return *there && (*there)->kind == found.kind && (*there)->size == found.size;
}

}  // namespace quarlex
