// An allocation that fails on one of the file pass's workers ends the run
// as on one thread: the same tree, FS.log, window record and result. This
// binary replaces the global operator new, so that a test can make the
// allocations of threads other than its own fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "archive/compress.h"
#include "archive/entry_stream.h"
#include "io/memory_file.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "unpack/unpack_archive.h"

namespace {

// Which allocations made away from the armed thread fail.
struct FailurePlan {
  bool armed = false;
  long every = 0;       // each every-th one (1: all of them)
  long at = 0;          // the at-th one only
  size_t at_least = 0;  // each one of at least this many bytes
};

std::atomic<bool> g_armed{false};
std::atomic<long> g_every{0};
std::atomic<long> g_at{0};
std::atomic<size_t> g_at_least{0};
std::atomic<long> g_count{0};
std::atomic<long> g_failed{0};
std::thread::id g_test_thread;

bool ShouldFail(size_t size) {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  if (std::this_thread::get_id() == g_test_thread) return false;
  const long n = g_count.fetch_add(1) + 1;
  const long every = g_every.load(), at = g_at.load();
  const size_t at_least = g_at_least.load();
  const bool fail = (every > 0 && n % every == 0) || (at > 0 && n == at) ||
                    (at_least > 0 && size >= at_least);
  if (fail) g_failed.fetch_add(1);
  return fail;
}

// `alignment` 0: the plain forms, released with free(); otherwise the
// aligned forms, released with FreeAligned().
void* Allocate(size_t size, size_t alignment) {
  if (ShouldFail(size)) return nullptr;
  if (size == 0) size = 1;
  if (alignment == 0) return std::malloc(size);
#if defined(_WIN32)
  return _aligned_malloc(size, alignment);
#else
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
}

void FreeAligned(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

void* AllocateOrThrow(size_t size, size_t alignment) {
  void* p = Allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::DirEntry;
using testkit::FileEntry;
using testkit::ListTree;
using testkit::RecordingWindow;
using testkit::TempDir;
using testkit::WriteArchive;
using testkit::WriteBytes;

std::string Content(int file) {
  std::string s;
  const size_t length = file % 10 == 0 ? 300000 : 40 + (file * 53) % 5000;
  while (s.size() < length) s += "entry " + std::to_string(file) + " of the archive\n";
  s.resize(length);
  return s;
}

// 200 files over four directories, some large, so that workers decode in
// several chunks; half of them are there already for skip-identical runs.
std::vector<WriterEntry> Entries() {
  std::vector<WriterEntry> entries;
  for (int d = 0; d < 4; ++d) entries.push_back(DirEntry("d" + std::to_string(d)));
  for (int f = 0; f < 200; ++f) {
    entries.push_back(
        FileEntry("d" + std::to_string(f % 4) + "\\f" + std::to_string(f), Content(f)));
  }
  return entries;
}

struct Case {
  const char* what;
  FailurePlan plan;
  bool skip_identical = false;
};

const Case kCases[] = {
    {"every worker allocation", {true, 1, 0, 0}},
    {"the first worker allocation", {true, 0, 1, 0}},
    {"the 5th worker allocation", {true, 0, 5, 0}},
    {"the 60th worker allocation", {true, 0, 60, 0}},
    {"the 400th worker allocation", {true, 0, 400, 0}},
    {"every 9th worker allocation", {true, 9, 0, 0}},
    {"worker allocations of 64 KiB or more", {true, 0, 0, 64 << 10}},
    {"worker allocations of 64 KiB or more, skipping identical files",
     {true, 0, 0, 64 << 10},
     true},
    {"the 30th worker allocation, skipping identical files", {true, 0, 30, 0}, true},
};

struct Outcome {
  std::map<std::string, std::string> tree;
  std::vector<std::string> window_ops;
  std::string result;
};

class FilePassMemoryTest : public ::testing::TestWithParam<Case> {
 protected:
  Outcome Run(int jobs, const FailurePlan& failures) {
    const fs::path client = scratch.path() / "client";
    fs::remove_all(client);
    fs::create_directory(client);
    if (image_.empty()) {
      image_ = WriteArchive(client / "data.grf", Entries());
    } else {
      WriteBytes(client / "data.grf", image_);
    }
    if (GetParam().skip_identical) {
      for (int f = 0; f < 200; f += 2) {
        fs::create_directories(client / ("d" + std::to_string(f % 4)));
        WriteBytes(client / ("d" + std::to_string(f % 4)) / ("f" + std::to_string(f)),
                   f % 4 == 0 ? Content(f) : "older");
      }
    }
    RecordingWindow window(client.string() + "/");
    auto names = NewNameConverter(kDefaultCodePage);
    EXPECT_TRUE(names.ok());
    auto files = NewDefaultFileServices();
    UnpackOptions options;
    options.jobs = jobs;
    options.skip_identical = GetParam().skip_identical;
    UnpackContext context{&window, files.get(), names->get(), options};
    g_test_thread = std::this_thread::get_id();
    g_count = 0;
    g_failed = 0;
    g_every = failures.every;
    g_at = failures.at;
    g_at_least = failures.at_least;
    g_armed = failures.armed;
    Status status = UnpackArchive("data.grf", context);
    g_armed = false;
    return Outcome{ListTree(client), window.ops(),
                   status.ok() ? "ok" : status.error().ToString()};
  }

  TempDir scratch;
  std::vector<uint8_t> image_;
};

// A stream whose read buffer could not grow for an entry keeps the buffer
// it had and the size that buffer has: a later, larger entry is read into a
// buffer that holds it (before, the size grew first, and the next entry
// was read past the end of the smaller buffer).
TEST(EntryStreamMemoryTest, ABufferThatCouldNotGrowIsNotOverrun) {
  std::vector<uint8_t> bytes;
  std::vector<ArchiveEntry> entries;
  for (const size_t size : {1000, 50000, 50000}) {
    std::string text;
    while (text.size() < size) text += "entry " + std::to_string(text.size()) + "\n";
    text.resize(size);
    const std::vector<uint8_t> packed =
        StoreEntry(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ArchiveEntry e;
    e.Kind = kEntryFile;
    e.Name = "e" + std::to_string(entries.size());
    e.Offset = static_cast<int32_t>(bytes.size());
    e.CompressedSize = static_cast<int32_t>(packed.size());
    e.Size = static_cast<int32_t>(size);
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    entries.push_back(e);
  }
  MemoryReadableFile archive(bytes, "data.grf");
  std::vector<std::string> outcomes;
  // On a thread of its own, where the armed failures apply.
  std::thread([&] {
    EntryStream stream(4096, 1 << 20);
    auto decode = [&](const ArchiveEntry& e) {
      size_t taken = 0;
      try {
        Status s = stream.Decode(archive, e, [&](std::span<const uint8_t> piece) {
          taken += piece.size();
          return Status::Ok();
        });
        outcomes.push_back(s.ok() ? std::to_string(taken) : s.error().reason);
      } catch (const std::bad_alloc&) {
        outcomes.push_back("out of memory");
      }
    };
    decode(entries[0]);  // the buffer fits the small entry
    g_at_least = 40000;  // its growth fails
    g_every = 0;
    g_at = 0;
    g_armed = true;
    decode(entries[1]);
    g_armed = false;
    decode(entries[2]);  // grows now, and holds what is read
  }).join();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1000", "out of memory", "50000"}));
}

TEST_P(FilePassMemoryTest, EndsAsOnOneThread) {
  const Outcome one = Run(1, GetParam().plan);
  EXPECT_EQ(g_failed.load(), 0) << "one thread allocates on the test's thread only";
  EXPECT_EQ(one.result, "ok");
  for (int jobs : {2, 8}) {
    SCOPED_TRACE(std::to_string(jobs) + " threads");
    const Outcome many = Run(jobs, GetParam().plan);
    EXPECT_GT(g_failed.load(), 0) << "no allocation was made to fail";
    EXPECT_EQ(many.result, one.result);
    EXPECT_EQ(many.window_ops, one.window_ops);
    EXPECT_TRUE(many.tree == one.tree) << "the trees differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FilePassMemoryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quarlex
