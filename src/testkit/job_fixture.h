// A small archive on disk with what the file pass's units need to run its
// jobs: the open archive, its table, its names and a plan, for the tests of
// the one job, the job sources and the committer.
#ifndef QUARLEX_TESTKIT_JOB_FIXTURE_H_
#define QUARLEX_TESTKIT_JOB_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/archive_writer.h"
#include "platform/file_services.h"
#include "testkit/test_tree.h"
#include "unpack/file_job.h"
#include "unpack/file_plan.h"

namespace quarlex::testkit {

class JobFixture {
 public:
  // Writes `entries` to client/data.grf below `root` and opens it. The
  // target is client/. `files` null: the default file services.
  JobFixture(const std::filesystem::path& root, const std::vector<WriterEntry>& entries,
             FileServices* files = nullptr)
      : client_(root / "client"), own_files_(files ? nullptr : NewDefaultFileServices()) {
    std::filesystem::create_directories(client_);
    WriteArchive(client_ / "data.grf", entries);
    files_ = files ? files : own_files_.get();
    auto archive = files_->OpenForReading((client_ / "data.grf").string());
    EXPECT_TRUE(archive.ok());
    archive_ = std::move(*archive);
    auto table = ReadArchiveDirectory(*archive_, nullptr, nullptr);
    EXPECT_TRUE(table.ok()) << table.error().ToString();
    entries_ = std::move(*table);
    for (const ArchiveEntry& e : entries_) names_.push_back(e.Name);
    settings_.files = files_;
    settings_.archive = archive_.get();
    settings_.entries = entries_;
    settings_.system_names = names_;
    settings_.archive_path = archive_->path();
    settings_.archive_identity = archive_->Identity();
  }

  const std::filesystem::path& client() const { return client_; }
  std::string target() const { return client_.string() + "/"; }
  FileServices& files() { return *files_; }
  JobSettings& settings() { return settings_; }
  const std::vector<ArchiveEntry>& entries() const { return entries_; }
  const std::vector<std::string>& names() const { return names_; }

  // The path of table entry `i` below `target`.
  std::string PathOf(size_t i, const std::string& target) const {
    return JoinEntryPath(target, names_[i]);
  }

  FilePlan Plan(bool ordered, BatchLimits limits = {}) const {
    return PlanFileJobs(entries_, names_, target(), nullptr, {}, limits, ordered);
  }

 private:
  std::filesystem::path client_;
  std::unique_ptr<FileServices> own_files_;
  FileServices* files_ = nullptr;
  std::unique_ptr<ReadableFile> archive_;
  std::vector<ArchiveEntry> entries_;
  std::vector<std::string> names_;
  JobSettings settings_;
};

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_JOB_FIXTURE_H_
