// Fuzz target: a whole UnpackArchive of the input, with the real POSIX file
// services and the CP949 name converter, into a fresh client directory;
// then the same run again on several threads, into the client directory
// emptied again.
//
// Each process keeps one sandbox (on a RAM disk when there is one):
//   <root>/sentinel.txt, <root>/outside/sentinel.txt   must never change
//   <root>/client/                                      emptied per input
// The input is written to client/data.grf and unpacked there. The footer
// bytes that no reader looks at choose the options: the lowest bit of the
// last byte the Windows name rules, the next bit skip_identical, the next
// two the second run's thread count (2 to 5).
//
// Oracle, on every input:
//  - the sandbox outside client/ is exactly as it was, and data.grf still
//    holds the input;
//  - every file in client/ besides data.grf and FS.log was reported written,
//    at the client directory followed by the entry's converted name, and
//    holds exactly what the reference decoder makes of that entry's bytes;
//  - every name written passes the rules it ran under;
//  - every directory in client/ is a listed directory entry or one of its
//    parents;
//  - a successful run wrote every file entry with both sizes positive;
//  - a failed run says why;
//  - the run on several threads ends exactly as the one on one thread: the
//    same status and reason, the same window operations in the same order,
//    the same tree with the same FS.log, nothing changed outside.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/decompress.h"
#include "fuzz/fuzz_check.h"
#include "platform/file_services.h"
#include "io/memory_file.h"
#include "platform/name_converter.h"
#include "testkit/recording_window.h"
#include "testkit/sandbox.h"
#include "testkit/test_tree.h"
#include "testkit/tree_snapshot.h"
#include "unpack/entry_names.h"
#include "unpack/unpack_archive.h"
#include "unpack/window_ops.h"

namespace {

namespace fs = std::filesystem;
using quarlex::ArchiveEntry;

using quarlex::testkit::Snapshot;

// What a run showed in the window (how often it read Text1 is no part of
// it), with every progress checked to lie in 0..1. RecordingWindow writes
// each as the shortest text that reads back as the same float, so reading
// it back is exact.
std::vector<std::string> CheckedOps(const quarlex::testkit::RecordingWindow& window) {
  constexpr std::string_view kProgress = "Progress=";
  std::vector<std::string> shown = window.ShownOps();
  for (const std::string& op : shown) {
    if (op.rfind(kProgress, 0) != 0) continue;
    const float fraction = std::strtof(op.c_str() + kProgress.size(), nullptr);
    QUARLEX_FUZZ_CHECK(fraction >= 0.0f && fraction <= 1.0f, "progress outside 0..1");
  }
  return shown;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  try {
    quarlex::testkit::WriteBytes(path, bytes);
  } catch (const std::exception&) {
    QUARLEX_FUZZ_CHECK(false, "cannot write the sandbox");
  }
}

// The components of a path as the file system sees it: split on '/' and
// '\', empty and "." components dropped, joined with '/'.
std::string Normalized(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool InClient(const std::string& path) {
  return path == "client" || path.rfind("client/", 0) == 0;
}

// The part of a snapshot of the sandbox's root outside the client directory.
std::map<std::string, std::string> Outside(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& item) { return InClient(item.first); });
  return tree;
}

// The sandbox with what every input's run shares.
struct FuzzSandbox {
  FuzzSandbox()
      : dirs(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()),
        root(dirs.root()),
        client(dirs.client()),
        client_text(dirs.client_text()),
        outside(Outside(Snapshot(root))),
        files(quarlex::NewDefaultFileServices()) {
    auto converter = quarlex::NewNameConverter(quarlex::kDefaultCodePage);
    QUARLEX_FUZZ_CHECK(converter.ok(), "no CP949 converter");
    names = std::move(*converter);
  }

  quarlex::testkit::Sandbox dirs;
  fs::path root;
  fs::path client;
  std::string client_text;
  std::map<std::string, std::string> outside;  // the snapshot outside client/
  std::unique_ptr<quarlex::FileServices> files;
  std::unique_ptr<quarlex::NameConverter> names;
};

// One per process, removed when the process exits.
FuzzSandbox& TheSandbox() {
  static FuzzSandbox box;
  return box;
}

struct Options {
  quarlex::NameRules rules = quarlex::NameRules::kPosix;
  bool skip_identical = false;
  int jobs = 1;
};

struct Outcome {
  quarlex::Status status;
  std::vector<std::string> ops;
  std::map<std::string, ArchiveEntry> written;  // by normalized path; last wins
};

// One run of the input in a freshly emptied client directory of `box`.
Outcome RunOnce(FuzzSandbox& box, const std::string& archive_bytes,
                const Options& options) {
  fs::remove_all(box.client);
  fs::create_directory(box.client);
  WriteFile(box.client / "data.grf", archive_bytes);

  quarlex::testkit::RecordingWindow window(box.client_text);
  quarlex::UnpackContext context{&window, box.files.get(), box.names.get(), {}};
  context.options.rules = options.rules;
  context.options.skip_identical = options.skip_identical;
  context.options.jobs = options.jobs;
  Outcome outcome;
  context.options.on_file_written = [&](const std::string& path,
                                        const ArchiveEntry& entry) {
    const std::string name = box.names->ToSystem(entry.Name);
    QUARLEX_FUZZ_CHECK(path == quarlex::JoinEntryPath(box.client_text, name),
                       "a file written at another path than its name gives");
    QUARLEX_FUZZ_CHECK(quarlex::CheckEntryName(name, options.rules).ok(),
                       "a file written under a refused name");
    outcome.written[Normalized(path)] = entry;
  };
  outcome.status = quarlex::UnpackArchive("data.grf", context);
  outcome.ops = CheckedOps(window);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSandbox& box = TheSandbox();
  const std::string archive_bytes(reinterpret_cast<const char*>(data), size);
  const uint8_t knobs = size > 0 ? data[size - 1] : 0;
  Options options;
  options.rules =
      (knobs & 1) != 0 ? quarlex::NameRules::kWindows : quarlex::NameRules::kPosix;
  options.skip_identical = (knobs & 2) != 0;
  const Outcome outcome = RunOnce(box, archive_bytes, options);
  const quarlex::Status& status = outcome.status;
  const std::map<std::string, ArchiveEntry>& written = outcome.written;
  if (!status.ok()) {
    QUARLEX_FUZZ_CHECK(!status.error().ToString().empty(),
                       "a failed run without a reason");
  }

  // Nothing outside the client directory changed.
  auto after = Snapshot(box.root);
  QUARLEX_FUZZ_CHECK(after["client/data.grf"] == "file:" + archive_bytes,
                     "the archive changed");
  std::map<std::string, std::string> inside;
  for (auto& [path, what] : after) {
    if (InClient(path)) {
      inside[path.substr(std::min(path.size(), sizeof("client/") - 1))] = what;
    }
  }
  QUARLEX_FUZZ_CHECK(Outside(after) == box.outside,
                     "something outside the client directory changed");

  // The table as the reader gives it, for the decoded contents.
  quarlex::MemoryReadableFile archive(std::vector<uint8_t>(data, data + size));
  auto table = quarlex::ReadArchiveDirectory(archive, {}, {});

  std::set<std::string> allowed_dirs;
  if (table.ok()) {
    for (const ArchiveEntry& entry : *table) {
      if (entry.Kind != quarlex::kEntryDirectory) continue;
      std::string dir = Normalized(box.names->ToSystem(entry.Name));
      while (!dir.empty()) {
        allowed_dirs.insert(dir);
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "" : dir.substr(0, slash);
      }
    }
  }

  const std::string client_prefix = Normalized(box.client_text) + "/";
  for (const auto& [relative, what] : inside) {
    if (relative.empty() || relative == "data.grf" || relative == "FS.log") continue;
    if (what == "dir") {
      QUARLEX_FUZZ_CHECK(allowed_dirs.count(relative) == 1,
                         "a directory that no entry lists");
      continue;
    }
    QUARLEX_FUZZ_CHECK(what.rfind("file:", 0) == 0, "not a regular file");
    auto it = written.find(client_prefix + relative);
    QUARLEX_FUZZ_CHECK(it != written.end(), "a file that no entry wrote");
    const ArchiveEntry& entry = it->second;
    QUARLEX_FUZZ_CHECK(quarlex::CheckEntryBounds(entry, archive.Length()).ok(),
                       "a file written from data outside its bounds");
    std::vector<uint8_t> in(
        static_cast<size_t>(quarlex::ReadableDataSize(entry, archive.Length())));
    QUARLEX_FUZZ_CHECK(archive.ReadAt(entry.Offset, in).ok(),
                       "a written entry's data cannot be read");
    std::vector<uint8_t> out(static_cast<size_t>(entry.Size));
    QUARLEX_FUZZ_CHECK(quarlex::DecompressEntryReference(in, out).ok(),
                       "a file written from an entry that does not decode");
    QUARLEX_FUZZ_CHECK(
        what.compare(5, std::string::npos, reinterpret_cast<const char*>(out.data()),
                     out.size()) == 0,
        "a file's bytes differ from its entry's");
  }

  if (status.ok()) {
    QUARLEX_FUZZ_CHECK(table.ok(), "a run succeeded on a table that fails");
    for (const ArchiveEntry& entry : *table) {
      if (!quarlex::HasData(entry)) continue;
      const std::string path =
          Normalized(box.client_text + box.names->ToSystem(entry.Name));
      QUARLEX_FUZZ_CHECK(written.count(path) == 1,
                         "a successful run left a file entry out");
    }
  }

  // The same run on several threads, in the same sandbox emptied again,
  // ends the same.
  const auto tree = Snapshot(box.client);
  Options parallel = options;
  parallel.jobs = 2 + ((knobs >> 2) & 3);
  const Outcome threaded = RunOnce(box, archive_bytes, parallel);
  QUARLEX_FUZZ_CHECK(threaded.status.ok() == status.ok(),
                     "threads change whether the run succeeds");
  if (!status.ok() && !(threaded.status.error() == status.error())) {
    std::fprintf(stderr, "one thread: %s\n%d threads: %s\n",
                 status.error().ToString().c_str(), parallel.jobs,
                 threaded.status.error().ToString().c_str());
    QUARLEX_FUZZ_CHECK(false, "threads change the failure's reason");
  }
  QUARLEX_FUZZ_CHECK(threaded.ops == outcome.ops, "threads change the window operations");
  QUARLEX_FUZZ_CHECK(Outside(Snapshot(box.root)) == box.outside,
                     "the run on threads changed something outside its client directory");
  const auto threaded_tree = Snapshot(box.client);
  if (threaded_tree != tree) {
    std::map<std::string, std::string> all = tree;
    all.insert(threaded_tree.begin(), threaded_tree.end());
    for (const auto& [path, ignored] : all) {
      auto a = tree.find(path), b = threaded_tree.find(path);
      const std::string one = a == tree.end() ? "(absent)" : a->second.substr(0, 40);
      const std::string many =
          b == threaded_tree.end() ? "(absent)" : b->second.substr(0, 40);
      if (one != many) {
        std::fprintf(stderr, "%s: one thread %s, %d threads %s\n", path.c_str(),
                     one.c_str(), parallel.jobs, many.c_str());
      }
    }
  }
  QUARLEX_FUZZ_CHECK(threaded_tree == tree, "threads change the unpacked tree");
  return 0;
}
