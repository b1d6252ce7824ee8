// Writes a generated client for the window tests under Wine:
//
//   make_window_fixture OUT FILES
//
// OUT\client\data.grf and OUT\client\edata000.grf (a corpus of about FILES
// files split between them), OUT\expected\ with the tree that unpacking both
// must leave, and OUT\expected_FS.log with the log blocks, for the directory
// text OUT\client\. The expected tree is written by name with the ANSI
// functions, independently of the unpacking code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "tools/client_corpus.h"

namespace {

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok =
      WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "make_window_fixture: %s failed (error %lu)\n", what.c_str(),
               GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_window_fixture OUT FILES\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::string client = out + "\\client\\";
  const std::string expected = out + "\\expected\\";
  for (const std::string& dir : {out, client, expected}) {
    if (!CreateDirectoryA(dir.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail("create " + dir);
    }
  }

  quarlex::CorpusOptions options;
  options.seed = 5;
  options.file_count = std::atoi(argv[2]);
  options.total_bytes = int64_t{4} << 20;
  options.large_files = 1;
  auto parts = quarlex::SplitCorpus(quarlex::GenerateClientCorpus(options), 2);

  const char* const names[] = {"data.grf", "edata000.grf"};
  std::string log;
  for (size_t i = 0; i < parts.size() && i < 2; ++i) {
    auto archive = quarlex::BuildArchive(parts[i]);
    if (!archive.ok()) {
      std::fprintf(stderr, "%s\n", archive.error().ToString().c_str());
      return 1;
    }
    if (!WriteBytes(client + names[i], *archive)) {
      return Fail(std::string("write ") + names[i]);
    }
    log += client + "\r\n" + names[i] + "\r\n";
    for (const quarlex::WriterEntry& e : parts[i]) {
      log += (e.kind == 1 ? "F " : "D ") + e.name + "\r\n";
      const std::string path = expected + e.name;
      if (e.kind == 2) {
        if (!CreateDirectoryA(path.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
          return Fail("create " + path);
        }
      } else if (e.kind == 1 && !e.data.empty()) {
        if (!WriteBytes(path, e.data)) return Fail("write " + path);
      }
    }
    log += "\r\n";
  }
  if (!WriteBytes(out + "\\expected_FS.log", {log.begin(), log.end()})) {
    return Fail("write expected_FS.log");
  }
  return 0;
}
