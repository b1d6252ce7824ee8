// quarlex-cli add stopped from outside while it writes: by Ctrl-C (SIGINT),
// SIGTERM and SIGKILL, each sent once the new archive has begun beside the
// old one. The old archive must stay byte for byte; a stop it hears also
// removes what it wrote, while a kill leaves only the unfinished temporary
// file beside the archive.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".quarlex-", 0) == 0) out.push_back(name);
  }
  return out;
}

// The whole file, read in one piece (a 128 MiB fixture, compared once).
std::string WholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(fs::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct StopCase {
  int signal;
  int exit_code;  // -1: killed by the signal
  bool leaves_temporary;
};

class UpdateStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(UpdateStopTest, TheOldArchiveStaysWhole) {
  const StopCase& c = GetParam();
  testkit::TempDir dir;
  const fs::path archive = dir.path() / "data.grf";
  // 128 MiB stored as literals: the copy and the sync take long enough for
  // the signal to come while they run.
  std::vector<uint64_t> words((16 << 20) / 8);
  uint64_t state = 7;
  for (uint64_t& w : words) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    w = state;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
  const std::vector<uint8_t> stored = StoreEntry(std::span(bytes, words.size() * 8));
  std::vector<WriterEntry> entries;
  for (int part = 0; part < 8; ++part) {
    entries.push_back({"part" + std::to_string(part), 1, stored, true,
                       static_cast<int32_t>(words.size() * 8)});
  }
  const std::vector<uint8_t> image = testkit::WriteArchive(archive, entries);
  testkit::WriteBytes(dir.path() / "new.txt", std::string("new"));

  const pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    const std::string a = archive.string(), d = dir.path().string();
    ::execl(QUARLEX_CLI_PATH, QUARLEX_CLI_PATH, "add", a.c_str(), "-C", d.c_str(),
            "new.txt", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits for the new archive to begin beside the old one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool begun = false;
  while (!begun && std::chrono::steady_clock::now() < deadline) {
    begun = !Temporaries(dir.path()).empty();
    if (!begun) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(begun) << "no new archive appeared";
  ::kill(pid, c.signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (c.exit_code >= 0) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  } else {
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  const std::string after = WholeFile(archive);
  EXPECT_TRUE(after.size() == image.size() &&
              std::memcmp(after.data(), image.data(), image.size()) == 0)
      << "the archive changed";
  EXPECT_EQ(Temporaries(dir.path()).size(), c.leaves_temporary ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, UpdateStopTest,
                         ::testing::Values(StopCase{SIGINT, 130, false},
                                           StopCase{SIGTERM, 130, false},
                                           StopCase{SIGKILL, -1, true}));

}  // namespace
}  // namespace quarlex
