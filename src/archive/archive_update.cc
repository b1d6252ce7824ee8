#include "archive/archive_update.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "archive/decompress.h"
#include "base/ascii.h"
#include "base/errors.h"

namespace quarlex {
namespace {

constexpr char kUpdate[] = "update";
constexpr int kLeadingBytes = 1;  // the least that keeps TableOffset >= 1

// Bytes of old data read, and written, at once.
constexpr size_t kCopyBuffer = size_t{8} << 20;

int64_t SmallestEncoding(int64_t size) { return (size + 7) / 8; }
// Literals only: a flag byte before every eight bytes.
int64_t LargestEncoding(int64_t size) { return size + (size + 7) / 8; }

Error Interrupted(const std::string& path) { return Error{kUpdate, path, "interrupted"}; }

// Whether a copied entry's stored bytes can be carried over; the reason
// when they cannot. Unpacking decodes data that runs past the archive's end
// from the bytes that are there, but a copy of the stored bytes needs all
// of them.
Status CheckCopiable(const ArchiveEntry& entry, int64_t length) {
  if (HasData(entry)) QUARLEX_RETURN_IF_ERROR(CheckEntryBounds(entry, length));
  if (entry.CompressedSize <= 0) return Status::Ok();
  if (entry.Offset < 0 || int64_t{entry.Offset} + entry.CompressedSize > length) {
    return Error{"check entry", entry.Name,
                 "data at offset " + std::to_string(entry.Offset) + " of " +
                     std::to_string(entry.CompressedSize) + " bytes lies outside the " +
                     std::to_string(length) + "-byte archive"};
  }
  return Status::Ok();
}

// The stored region an entry's bytes occupy, as a key for data that
// several entries share.
using Region = std::pair<int32_t, int32_t>;  // offset, compressed size

}  // namespace

std::string UpdateNameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    c = c == '/' ? '\\' : ToAsciiLower(c);
  }
  return key;
}

Result<ArchiveForUpdate> OpenArchiveForUpdate(FileServices& files,
                                              const std::string& path) {
  auto info = files.Inspect(path, /*follow_links=*/false);
  if (!info.ok()) return info.error();
  if (!*info) {
    return Error{"open archive", path, "no such file (pack makes a new archive)"};
  }
  if ((*info)->kind != FileInfo::Kind::kRegular) {
    return Error{"open archive", path,
                 (*info)->kind == FileInfo::Kind::kDirectory
                     ? "a directory, not an archive"
                     : "not a regular file (a link is not followed: name the "
                       "archive it points to)"};
  }
  auto file = files.OpenForReading(path);
  if (!file.ok()) return file.error();
  auto entries = ReadArchiveDirectory(
      **file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  if (!entries.ok()) {
    const Error& e = entries.error();
    return Error{"read archive", path,
                 e.operation +
                     (e.path.empty() || e.path == path ? "" : " '" + e.path + "'") +
                     ": " + e.reason};
  }
  return ArchiveForUpdate{path, std::move(*file), std::move(*entries)};
}

UpdatePlan PlanUpdate(const std::vector<ArchiveEntry>& old_entries,
                      int64_t archive_length, const std::vector<bool>& removed,
                      const std::vector<UpdateAddition>& additions) {
  UpdatePlan plan;
  const int old_count = static_cast<int>(old_entries.size());
  auto is_removed = [&](int i) {
    return static_cast<size_t>(i) < removed.size() && removed[i];
  };

  // The kept entries by name (the first of each), and every directory the
  // kept entries name or lie in.
  std::unordered_map<std::string, int> first_of_name;
  std::set<std::string> directories;
  for (int i = 0; i < old_count; ++i) {
    if (is_removed(i)) {
      ++plan.removed;
      continue;
    }
    const std::string key = UpdateNameKey(old_entries[i].Name);
    first_of_name.emplace(key, i);
    if (old_entries[i].Kind == kEntryDirectory) directories.insert(key);
    for (size_t at = key.find('\\'); at != std::string::npos;
         at = key.find('\\', at + 1)) {
      directories.insert(key.substr(0, at));
    }
  }

  // What each addition does: replace old entry i, or append.
  std::vector<int> replacing(old_count, -1);  // addition index per old entry
  std::vector<bool> superseded(old_count, false);
  std::vector<int> appended;
  std::map<std::string, int> added_names;  // key -> addition index
  for (int j = 0; j < static_cast<int>(additions.size()); ++j) {
    const UpdateAddition& a = additions[j];
    auto problem = [&](std::string reason) {
      plan.problems.push_back({a.shown, std::move(reason)});
    };
    if (a.name.size() > kMaxEntryNameLength) {
      problem("the name is " + std::to_string(a.name.size()) +
              " bytes in the archive's code page, longer than the " +
              std::to_string(kMaxEntryNameLength) + " an entry can hold");
      continue;
    }
    if (!a.directory && a.size > INT32_MAX) {
      problem(std::to_string(a.size) + " bytes, more than an entry can hold (" +
              std::to_string(INT32_MAX) + ")");
      continue;
    }
    const std::string key = UpdateNameKey(a.name);
    if (auto [it, fresh] = added_names.emplace(key, j); !fresh) {
      const UpdateAddition& first = additions[it->second];
      if (first.directory && a.directory) continue;  // named twice
      if (!first.directory && !a.directory && first.path == a.path) continue;
      problem("becomes the same entry name as '" + first.shown +
              "' (names differing only in letter case are one name to the "
              "game's client)");
      continue;
    }
    auto old = first_of_name.find(key);
    if (a.directory) {
      if (old != first_of_name.end() &&
          old_entries[old->second].Kind != kEntryDirectory && !directories.count(key)) {
        problem(
            "a directory, where the archive holds a file of that name "
            "(delete it first)");
        continue;
      }
      if (directories.count(key)) continue;  // the archive has it
      directories.insert(key);
      appended.push_back(j);
      continue;
    }
    if (directories.count(key)) {
      problem(
          "a file, where the archive holds a directory of that name "
          "(delete it first)");
      continue;
    }
    if (old == first_of_name.end()) {
      appended.push_back(j);
      continue;
    }
    replacing[old->second] = j;
  }
  // Later entries of a replaced name would shadow the replacement.
  for (int i = 0; i < old_count; ++i) {
    if (is_removed(i)) continue;
    auto it = first_of_name.find(UpdateNameKey(old_entries[i].Name));
    if (it->second != i && replacing[it->second] >= 0) {
      superseded[i] = true;
      ++plan.removed;
    }
  }

  // The table, and what it takes.
  std::set<Region> regions;
  int64_t fixed = kLeadingBytes + kFooterSize;
  int64_t smallest_data = 0, largest_data = 0;
  auto add_record = [&](std::string_view name) {
    fixed += kRecordFixedSize + static_cast<int64_t>(name.size());
  };
  for (int i = 0; i < old_count; ++i) {
    if (is_removed(i) || superseded[i]) continue;
    const ArchiveEntry& e = old_entries[i];
    if (replacing[i] >= 0) {
      const UpdateAddition& a = additions[replacing[i]];
      plan.entries.push_back({PlannedEntry::Source::kAddition, i, replacing[i]});
      ++plan.replaced;
      add_record(e.Name);  // the entry keeps its name's spelling
      plan.file_bytes += a.size;
      smallest_data += SmallestEncoding(a.size);
      largest_data += LargestEncoding(a.size);
      continue;
    }
    if (Status copiable = CheckCopiable(e, archive_length); !copiable.ok()) {
      plan.problems.push_back(
          {e.Name, "the archive is damaged: " + copiable.error().reason, i});
      continue;
    }
    plan.entries.push_back({PlannedEntry::Source::kCopy, i, -1});
    add_record(e.Name);
    if (e.CompressedSize > 0 && regions.insert({e.Offset, e.CompressedSize}).second) {
      plan.copied_bytes += e.CompressedSize;
    }
  }
  for (int j : appended) {
    const UpdateAddition& a = additions[j];
    plan.entries.push_back({PlannedEntry::Source::kAddition, -1, j});
    ++plan.added;
    add_record(a.name);
    if (a.directory) continue;
    plan.file_bytes += a.size;
    smallest_data += SmallestEncoding(a.size);
    largest_data += LargestEncoding(a.size);
  }
  plan.smallest_size = fixed + plan.copied_bytes + smallest_data;
  plan.largest_size = fixed + plan.copied_bytes + largest_data;

  if (plan.entries.empty() && plan.problems.empty()) {
    plan.problems.push_back({".",
                             "no entry would be left, and an archive holds at least one "
                             "(remove the archive itself instead)"});
  }
  if (plan.entries.size() > static_cast<size_t>(kMaxEntryCount)) {
    plan.problems.push_back(
        {".", std::to_string(plan.entries.size()) + " entries, more than the " +
                  std::to_string(kMaxEntryCount) + " an archive can hold"});
  }
  if (plan.smallest_size >= kMaxArchiveSize) {
    plan.problems.push_back(
        {".", "the archive would be at least " + std::to_string(plan.smallest_size) +
                  " bytes even if every file compressed as far as the scheme "
                  "allows, and must stay below 2 GiB (" +
                  std::to_string(kMaxArchiveSize) + " bytes)"});
  }
  return plan;
}

namespace {

// A file's content, read whole: what was read must be what was found when
// the file was looked at.
Result<std::vector<uint8_t>> ReadAddition(FileServices& files, const UpdateAddition& a,
                                          const std::function<bool()>& go_on) {
  auto opened = files.OpenIfRegularFile(a.path);
  if (!opened.ok()) return opened.error();
  if (!*opened) {
    return Error{"read", a.path, "no longer a regular file (changed meanwhile)"};
  }
  ReadableFile& file = **opened;
  if (file.Length() != a.size) {
    return Error{"read", a.path,
                 "changed size meanwhile (" + std::to_string(a.size) +
                     " bytes when it was looked at, " + std::to_string(file.Length()) +
                     " now)"};
  }
  std::vector<uint8_t> data(static_cast<size_t>(a.size));
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    if (go_on && !go_on()) return Interrupted(a.path);
    const size_t n = std::min(kPiece, data.size() - at);
    QUARLEX_RETURN_IF_ERROR(
        file.ReadAt(static_cast<int64_t>(at), std::span(data.data() + at, n)));
  }
  return data;
}

// Whether old entry `e` decodes to exactly `content`. An entry that does
// not decode, or that lies outside the archive, differs.
Result<bool> DecodesTo(const ReadableFile& archive, const ArchiveEntry& e,
                       std::span<const uint8_t> content) {
  if (e.Kind != kEntryFile) return false;
  if (!HasData(e)) return content.empty();
  if (static_cast<int64_t>(content.size()) != e.Size) return false;
  if (!CheckEntryBounds(e, archive.Length()).ok()) return false;
  std::vector<uint8_t> stored(static_cast<size_t>(e.CompressedSize));
  QUARLEX_RETURN_IF_ERROR(archive.ReadAt(e.Offset, stored));
  std::vector<uint8_t> decoded(static_cast<size_t>(e.Size));
  if (!DecompressEntry(stored, decoded).ok()) return false;
  return std::equal(decoded.begin(), decoded.end(), content.begin());
}

// One file's turn with the compressing threads.
struct Encoded {
  bool unchanged = false;  // equal to the entry it would replace
  std::vector<uint8_t> bytes;
  int32_t size = 0;
};

// Reads, compares and compresses the files of the new table on several
// threads, ahead of the writer but within a budget of bytes; the writer
// takes the results in table order.
class Compressor {
 public:
  struct Job {
    const UpdateAddition* addition;
    const ArchiveEntry* replaced;  // null for a new file
  };

  Compressor(std::vector<Job> jobs, FileServices& files, const ReadableFile& archive,
             const UpdateOptions& options)
      : jobs_(std::move(jobs)),
        files_(files),
        archive_(archive),
        options_(options),
        slots_(jobs_.size()) {
    const size_t threads = std::min<size_t>(std::max(options.threads, 0), jobs_.size());
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  }

  ~Compressor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Job k's result, once ready; its share of the budget comes back with the
  // next call.
  Result<Encoded> Take(size_t k) {
    if (threads_.empty()) return Encode(jobs_[k]);  // inline, in table order
    std::unique_lock<std::mutex> lock(mutex_);
    in_flight_ -= taken_cost_;
    taken_cost_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [&] { return slots_[k].has_value(); });
    Result<Encoded> result = std::move(*slots_[k]);
    slots_[k].reset();
    taken_cost_ = Cost(k);
    return result;
  }

 private:
  int64_t Cost(size_t k) const {
    const int64_t size = jobs_[k].addition->size;
    return size + LargestEncoding(size) + 64;
  }

  void Work() {
    for (;;) {
      size_t k;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Claimed in table order, each once its cost fits or nothing else
        // is held, so that the writer's next file is always claimed.
        changed_.wait(lock, [&] {
          if (stop_ || next_ >= jobs_.size()) return true;
          return in_flight_ == 0 || in_flight_ + Cost(next_) <= options_.bytes_in_flight;
        });
        if (stop_ || next_ >= jobs_.size()) return;
        k = next_++;
        in_flight_ += Cost(k);
      }
      Result<Encoded> encoded = Encode(jobs_[k]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[k].emplace(std::move(encoded));
      }
      changed_.notify_all();
    }
  }

  Result<Encoded> Encode(const Job& job) {
    try {
      auto content = ReadAddition(files_, *job.addition, options_.keep_going);
      if (!content.ok()) return content.error();
      Encoded out;
      out.size = static_cast<int32_t>(content->size());
      if (options_.only_changed && job.replaced) {
        auto same = DecodesTo(archive_, *job.replaced, *content);
        if (!same.ok()) return same.error();
        if (*same) {
          out.unchanged = true;
          return out;
        }
      }
      out.bytes = CompressEntry(*content);
      return out;
    } catch (const std::bad_alloc&) {
      return OutOfMemoryError();
    }
  }

  const std::vector<Job> jobs_;
  FileServices& files_;
  const ReadableFile& archive_;
  const UpdateOptions& options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<Encoded>>> slots_;
  size_t next_ = 0;
  int64_t in_flight_ = 0;
  int64_t taken_cost_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Carries old entries' stored bytes into the new archive: consecutive
// entries are read into one buffer and written as one piece, their records
// added once the piece is written, so the table stays in order; a region
// that several entries share is written once.
class Copier {
 public:
  Copier(ArchiveLayout& layout, const ReadableFile& archive,
         std::vector<ArchiveEntry>& written,
         std::function<void(const ArchiveEntry&)> on_recorded)
      : layout_(layout),
        archive_(archive),
        written_(written),
        on_recorded_(std::move(on_recorded)) {}

  Status Copy(const ArchiveEntry& e) {
    pending_.push_back(e);
    if (e.CompressedSize <= 0) return Status::Ok();
    const Region region{e.Offset, e.CompressedSize};
    if (placed_.count(region) || buffered_.count(region)) return Status::Ok();
    const auto n = static_cast<size_t>(e.CompressedSize);
    if (buffer_.size() + n > kCopyBuffer) QUARLEX_RETURN_IF_ERROR(WriteBuffer());
    if (n > kCopyBuffer) {
      // Larger than the buffer: in pieces of its size.
      std::vector<uint8_t> piece;
      for (size_t at = 0; at < n; at += kCopyBuffer) {
        piece.resize(std::min(kCopyBuffer, n - at));
        QUARLEX_RETURN_IF_ERROR(
            archive_.ReadAt(int64_t{e.Offset} + static_cast<int64_t>(at), piece));
        auto offset = layout_.AddData(piece);
        if (!offset.ok()) return offset.error();
        if (at == 0) placed_[region] = *offset;
      }
      return Status::Ok();
    }
    const size_t at = buffer_.size();
    if (buffer_.capacity() < kCopyBuffer) buffer_.reserve(kCopyBuffer);
    buffer_.resize(at + n);
    QUARLEX_RETURN_IF_ERROR(archive_.ReadAt(e.Offset, std::span(buffer_.data() + at, n)));
    buffered_[region] = at;
    return Status::Ok();
  }

  // Writes what is buffered and records the entries waiting for it.
  Status Flush() {
    QUARLEX_RETURN_IF_ERROR(WriteBuffer());
    for (const ArchiveEntry& e : pending_) {
      const int32_t cs = std::max(e.CompressedSize, 0);
      const int32_t offset = cs > 0 ? placed_.at({e.Offset, e.CompressedSize}) : 0;
      QUARLEX_RETURN_IF_ERROR(layout_.AddEntryAt(e.Name, e.Kind, offset, cs, e.Size));
      ArchiveEntry copy = e;
      // The name as the reader gave it: cut at a zero byte, '\' between
      // components.
      copy.NameLength = static_cast<uint8_t>(e.Name.size());
      copy.Offset = offset;
      copy.CompressedSize = cs;
      written_.push_back(std::move(copy));
      if (on_recorded_) on_recorded_(e);
    }
    pending_.clear();
    return Status::Ok();
  }

 private:
  Status WriteBuffer() {
    if (buffer_.empty()) return Status::Ok();
    auto base = layout_.AddData(buffer_);
    if (!base.ok()) return base.error();
    for (const auto& [region, at] : buffered_) {
      placed_[region] = *base + static_cast<int32_t>(at);
    }
    buffered_.clear();
    buffer_.clear();
    return Status::Ok();
  }

  ArchiveLayout& layout_;
  const ReadableFile& archive_;
  std::vector<ArchiveEntry>& written_;
  std::function<void(const ArchiveEntry&)> on_recorded_;
  std::vector<uint8_t> buffer_;
  std::vector<ArchiveEntry> pending_;  // copied, not yet recorded
  std::map<Region, size_t> buffered_;  // region -> position in buffer_
  std::map<Region, int32_t> placed_;   // region -> offset written at
};

// Whether the table read back from the file written is `expected`, of an
// archive of `size` bytes.
Status CheckWritten(FileServices& files, const std::string& written_path,
                    const std::string& shown, int64_t size,
                    const std::vector<ArchiveEntry>& expected) {
  auto file = files.OpenForReading(written_path);
  if (!file.ok()) return file.error();
  auto fail = [&](std::string reason) {
    return Error{"check the new archive", shown, std::move(reason)};
  };
  if ((*file)->Length() != size) {
    return fail(std::to_string((*file)->Length()) + " bytes written of " +
                std::to_string(size));
  }
  auto table = ReadArchiveDirectory(
      **file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  if (!table.ok()) return fail(table.error().reason);
  if (*table != expected) return fail("its table reads back otherwise than written");
  return Status::Ok();
}

}  // namespace

Result<UpdateOutcome> WriteUpdate(FileServices& files, ArchiveForUpdate& archive,
                                  const UpdatePlan& plan,
                                  const std::vector<UpdateAddition>& additions,
                                  const UpdateOptions& options) {
  if (!plan.problems.empty()) {
    return Error{kUpdate, archive.path, "the plan has problems"};
  }
  if (!archive.file) return Error{kUpdate, archive.path, "the archive is not open"};
  const std::string& path = archive.path;
  const ReadableFile& old = *archive.file;
  auto go_on = [&] { return !options.keep_going || options.keep_going(); };

  if (!options.directory.empty()) {
    auto free = files.FreeSpace(options.directory);
    if (!free.ok()) return free.error();
    if (*free < plan.smallest_size) {
      return Error{kUpdate, path,
                   "the new archive, written beside the old one until it "
                   "replaces it, needs at least " +
                       std::to_string(plan.smallest_size) + " bytes, and only " +
                       std::to_string(*free) + " are free there"};
    }
  }

  UpdateOutcome outcome;
  if (plan.added == 0 && plan.removed == 0 && plan.replaced == 0) {
    // Nothing to change (every directory named is there already).
    outcome.entry_count = static_cast<int>(plan.entries.size());
    outcome.archive_size = old.Length();
    return outcome;
  }
  std::vector<Compressor::Job> jobs;
  std::vector<int> job_of(plan.entries.size(), -1);
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& p = plan.entries[i];
    if (p.source != PlannedEntry::Source::kAddition) continue;
    const UpdateAddition& a = additions[p.addition_index];
    if (a.directory) continue;
    job_of[i] = static_cast<int>(jobs.size());
    jobs.push_back({&a, p.old_index >= 0 ? &archive.entries[p.old_index] : nullptr});
  }

  std::optional<Compressor> compressor;
  compressor.emplace(jobs, files, old, options);
  // With only_changed, an update that changes nothing writes nothing: the
  // replacements are compared, up to the first that differs, before the new
  // archive is begun.
  std::vector<std::optional<Result<Encoded>>> early(plan.entries.size());
  if (options.only_changed && plan.added == 0 && plan.removed == 0) {
    bool any_change = false;
    for (size_t i = 0; i < plan.entries.size(); ++i) {
      if (job_of[i] < 0) continue;
      Result<Encoded> r = compressor->Take(static_cast<size_t>(job_of[i]));
      if (!r.ok()) return r.error();
      any_change = !r->unchanged;
      early[i].emplace(std::move(r));
      // The first change settles it; the rest are taken as they are written,
      // so that no more than one changed file's bytes wait here.
      if (any_change) break;
      if (!go_on()) return Interrupted(path);
    }
    if (!any_change) {
      outcome.unchanged = plan.replaced;
      outcome.entry_count = static_cast<int>(plan.entries.size());
      outcome.archive_size = old.Length();
      return outcome;
    }
  }

  if (!go_on()) return Interrupted(path);
  auto staging = files.BeginStage(path);
  if (!staging.ok()) return staging.error();
  WriterOptions layout_options;
  layout_options.leading_bytes = kLeadingBytes;
  ArchiveLayout layout(
      [&](std::span<const uint8_t> bytes) { return (*staging)->Append(bytes); },
      layout_options);
  std::vector<ArchiveEntry> written;
  int64_t bytes_done = 0;
  size_t reported = 0;  // entries of the plan told to on_entry, in order
  auto report = [&](bool compressed) {
    if (options.on_entry) {
      options.on_entry(plan.entries[reported], compressed, bytes_done);
    }
    ++reported;
  };
  Copier copier(layout, old, written, [&](const ArchiveEntry& e) {
    bytes_done += std::max(e.CompressedSize, 0);
    report(false);
  });

  Status status;
  for (size_t i = 0; i < plan.entries.size() && status.ok(); ++i) {
    if (!go_on()) {
      status = Interrupted(path);
      break;
    }
    const PlannedEntry& p = plan.entries[i];
    if (p.source == PlannedEntry::Source::kCopy) {
      status = copier.Copy(archive.entries[p.old_index]);
      continue;
    }
    const UpdateAddition& a = additions[p.addition_index];
    Result<Encoded> encoded = Encoded{};
    if (!a.directory) {
      encoded = early[i] ? std::move(*early[i])
                         : compressor->Take(static_cast<size_t>(job_of[i]));
      if (!encoded.ok()) {
        status = encoded.error();
        break;
      }
      if (encoded->unchanged) {
        ++outcome.unchanged;
        status = copier.Copy(archive.entries[p.old_index]);
        continue;
      }
    }
    status = copier.Flush();
    if (!status.ok()) break;
    // A replaced entry keeps its name as spelled in the archive.
    const std::string& name =
        p.old_index >= 0 ? archive.entries[p.old_index].Name : a.name;
    ArchiveEntry record{static_cast<uint8_t>(name.size()),
                        a.directory ? uint8_t{kEntryDirectory} : uint8_t{kEntryFile},
                        0,
                        0,
                        0,
                        name};
    if (a.directory) {
      status = layout.AddEntry(name, kEntryDirectory);
    } else {
      auto offset = layout.AddData(encoded->bytes);
      status = offset.ok()
                   ? layout.AddEntryAt(name, kEntryFile, *offset,
                                       static_cast<int32_t>(encoded->bytes.size()),
                                       encoded->size)
                   : Status(offset.error());
      if (offset.ok()) record.Offset = *offset;
      record.CompressedSize = static_cast<int32_t>(encoded->bytes.size());
      record.Size = encoded->size;
    }
    if (!status.ok()) {
      // A failure to write the new archive, met while storing this file:
      // the path is the new archive's, the file only what was being stored.
      const Error& e = status.error();
      status = Error{std::string(kUpdate) + ", storing '" + a.shown + "': " + e.operation,
                     e.path, e.reason};
      break;
    }
    written.push_back(std::move(record));
    bytes_done += a.size;
    ++(p.old_index >= 0 ? outcome.replaced : outcome.added);
    report(!a.directory);
  }
  if (status.ok()) status = copier.Flush();
  compressor.reset();  // no thread reads the old archive past here
  if (status.ok()) status = layout.Finish();
  if (status.ok()) status = (*staging)->Sync();
  std::optional<StagedFile> staged;
  if (status.ok()) {
    auto finished = (*staging)->Finish();
    if (finished.ok()) {
      staged = *finished;
    } else {
      status = finished.error();
    }
  }
  staging->reset();  // unfinished, it removes what it wrote
  if (status.ok()) {
    status = CheckWritten(files, staged->created ? staged->path : staged->temporary_path,
                          path, layout.size(), written);
  }
  if (status.ok() && !go_on()) status = Interrupted(path);
  if (!status.ok()) {
    if (staged) (void)files.RemoveStagedFile(*staged);
    return status.error();
  }
  // Closed before the rename: a system that refuses to replace an open file
  // would refuse it otherwise.
  archive.file.reset();
  QUARLEX_RETURN_IF_ERROR(files.CommitStagedFile(*staged));
  outcome.removed = plan.removed;
  outcome.entry_count = static_cast<int>(written.size());
  outcome.archive_size = layout.size();
  outcome.written = true;
  return outcome;
}

}  // namespace quarlex
