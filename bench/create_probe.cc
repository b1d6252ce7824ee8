// The file system's limit for an unpack: creates the directories and files
// of a given tree again, with the same sizes, from memory, and times only
// that. Each file is open(O_CREAT|O_EXCL), one write of its whole size and
// close; N threads take files in any order (the next one free); directories
// are made first, on the calling thread, parents before children.
//
//   create_probe [--threads N] SOURCE_TREE OUT
//
// SOURCE_TREE is scanned (an lstat of everything) before the clock starts;
// symbolic links and special files are left out, as an unpack has none. OUT
// must not exist or be empty. Prints the seconds of the timed part alone on
// stdout; what was created goes to stderr.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FileJob {
  std::string path;  // relative to the tree's root
  size_t size;
};

struct Tree {
  std::vector<std::string> directories;  // relative, parents first
  std::vector<FileJob> files;
  size_t largest = 0;
  size_t bytes = 0;
};

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  std::fprintf(stderr, "create_probe: %s '%s': %s\n", what.c_str(), path.c_str(),
               std::strerror(error));
  std::exit(1);
}

// Walks `root` + `relative` in name order, so every run creates the same
// files in the same order.
void Scan(const std::string& root, const std::string& relative, Tree& tree) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* handle = opendir(directory.c_str());
  if (handle == nullptr) Fail("open directory", directory, errno);
  std::vector<std::string> names;
  while (dirent* item = readdir(handle)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(handle);
  std::sort(names.begin(), names.end());
  std::vector<std::string> subdirectories;
  for (const std::string& name : names) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat info;
    if (lstat((root + "/" + child).c_str(), &info) != 0) Fail("stat", child, errno);
    if (S_ISDIR(info.st_mode)) {
      tree.directories.push_back(child);
      subdirectories.push_back(child);
    } else if (S_ISREG(info.st_mode)) {
      const size_t size = static_cast<size_t>(info.st_size);
      tree.files.push_back({child, size});
      tree.largest = std::max(tree.largest, size);
      tree.bytes += size;
    }
  }
  for (const std::string& child : subdirectories) Scan(root, child, tree);
}

void CreateFile(const std::string& path, const std::vector<char>& content, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create", path, errno);
  size_t done = 0;
  while (done < size) {  // one write, unless the kernel takes less
    const ssize_t n = write(fd, content.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) Fail("close", path, errno);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--threads" || arg == "-j") && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 || threads < 1) {
    std::fprintf(stderr, "usage: %s [--threads N] SOURCE_TREE OUT\n", argv[0]);
    return 2;
  }
  const std::string& source = positional[0];
  const std::string& out = positional[1];

  Tree tree;
  Scan(source, "", tree);
  std::vector<char> content(std::max<size_t>(tree.largest, 1));
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('a' + i % 26);
  if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST)
    Fail("create directory", out, errno);
  std::vector<std::string> targets;
  targets.reserve(tree.files.size());
  for (const FileJob& file : tree.files) targets.push_back(out + "/" + file.path);

  const auto start = std::chrono::steady_clock::now();
  for (const std::string& directory : tree.directories) {
    const std::string path = out + "/" + directory;
    if (mkdir(path.c_str(), 0755) != 0) Fail("create directory", path, errno);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i;
         (i = next.fetch_add(1, std::memory_order_relaxed)) < tree.files.size();) {
      CreateFile(targets[i], content, tree.files[i].size);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  std::printf("%.3f\n", took.count());
  std::fprintf(stderr,
               "created %zu directories and %zu files (%zu bytes) on %d threads\n",
               tree.directories.size(), tree.files.size(), tree.bytes, threads);
  return 0;
}
