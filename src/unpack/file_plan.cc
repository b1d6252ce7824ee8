#include "unpack/file_plan.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace quarlex {
namespace {

// A directory's identity as key text: the device and file numbers, which
// no spelling key can equal (spelling keys start with 'p').
std::string IdentityKey(const FileIdentity& identity) {
  return "i" + std::to_string(identity.device) + ":" +
         std::to_string(identity.file);
}

}  // namespace

bool IsFileJob(const ArchiveEntry& entry, std::string_view system_name,
               const EntrySelector& select) {
  if (entry.Kind != kEntryFile || entry.CompressedSize <= 0 || entry.Size <= 0) {
    return false;
  }
  return !select || select(system_name);
}

std::string DirectoryOfPath(std::string_view path, std::string_view name) {
  const size_t base = BaseName(name).size();
  return std::string(path.substr(0, path.size() - std::min(base, path.size())));
}

std::vector<std::string> DirectoriesToInspect(
    std::span<const ArchiveEntry> entries,
    std::span<const std::string> system_names, std::string_view target,
    NameRules rules, const EntrySelector& select) {
  std::vector<std::string> directories;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < entries.size() && i < system_names.size(); ++i) {
    const std::string& name = system_names[i];
    if (!IsFileJob(entries[i], name, select)) continue;
    if (!CheckEntryName(name, rules).ok()) continue;
    std::string directory = DirectoryOfPath(JoinEntryPath(target, name), name);
    if (seen.insert(directory).second) directories.push_back(std::move(directory));
  }
  return directories;
}

FilePlan PlanFileJobs(std::span<const ArchiveEntry> entries,
                      std::span<const std::string> system_names,
                      std::string_view target, const EntrySelector& select,
                      const DirectoryIdentities& directories,
                      const BatchLimits& limits) {
  FilePlan plan;
  plan.job_of_entry.assign(entries.size(), kNoJob);
  std::unordered_map<std::string, size_t> latest_of_identity;
  for (size_t i = 0; i < entries.size() && i < system_names.size(); ++i) {
    const std::string& name = system_names[i];
    if (!IsFileJob(entries[i], name, select)) continue;
    FileJob job;
    job.entry = i;
    job.path = JoinEntryPath(target, name);
    const std::string directory = DirectoryOfPath(job.path, name);
    const std::string base = "/" + PathKey(BaseName(name), NameRules::kWindows);
    const std::string spelling = "p" + PathKey(directory, NameRules::kWindows) + base;
    auto known = directories.find(directory);
    job.identity = known != directories.end() ? IdentityKey(known->second) + base
                                              : spelling;
    // Ordered after the latest job of the same identity, and after the
    // latest of the same spelling too: some file systems (those that
    // number files by path, as FUSE does by default) give one directory
    // another identity under each spelling.
    for (const std::string* key : {&std::as_const(job.identity), &spelling}) {
      if (key == &spelling && spelling == job.identity) break;
      auto [it, inserted] = latest_of_identity.emplace(*key, plan.jobs.size());
      if (!inserted) {
        if (job.previous == kNoJob || it->second > job.previous) job.previous = it->second;
        it->second = plan.jobs.size();
      }
    }
    plan.job_of_entry[i] = plan.jobs.size();
    plan.jobs.push_back(std::move(job));
  }

  // Batches: consecutive jobs whose archive bytes, gaps included, fit one
  // read of at most max_span bytes.
  int64_t low = 0, high = 0;
  for (size_t j = 0; j < plan.jobs.size(); ++j) {
    const ArchiveEntry& entry = entries[plan.jobs[j].entry];
    const int64_t begin = entry.Offset;
    const int64_t end = begin + entry.CompressedSize;
    if (!plan.batches.empty()) {
      JobBatch& open = plan.batches.back();
      const int64_t new_low = std::min(low, begin), new_high = std::max(high, end);
      if (open.end_job - open.first_job < limits.max_jobs &&
          new_high - new_low <= limits.max_span) {
        open.end_job = j + 1;
        low = new_low;
        high = new_high;
        continue;
      }
    }
    plan.batches.push_back(JobBatch{j, j + 1});
    low = begin;
    high = end;
  }
  return plan;
}

}  // namespace quarlex
