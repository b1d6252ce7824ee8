// What the front ends ask the system about paths beyond the file services:
// what kind of thing a path names, what a directory holds, whether two
// paths reach one file. Paths are in the program's text (UTF-8) on every
// system, as the file services take them.
#ifndef QUARLEX_PLATFORM_PATHS_H_
#define QUARLEX_PLATFORM_PATHS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarlex {

enum class PathKind {
  kRegular,
  kDirectory,
  kSymlink,  // only when links are not followed
  kPipe,
  kSocket,
  kBlockDevice,
  kCharacterDevice,
  kOther,
};

struct PathStatus {
  PathKind kind = PathKind::kOther;
  int64_t size = 0;  // of a regular file; 0 otherwise
};

// What is at `path`; with `follow_links` false a link at the final
// component is described itself. Fails ("inspect", with the system's
// reason) when nothing is there or the system cannot tell.
Result<PathStatus> StatusOf(const std::string& path, bool follow_links);

// StatusOf's answers, following links: false also when the system cannot
// tell.
bool IsDirectoryPath(const std::string& path);
bool IsRegularFilePath(const std::string& path);
bool PathExists(const std::string& path);

// True when both paths reach one existing file, whatever their spelling.
bool IsSameFile(const std::string& a, const std::string& b);

struct DirectoryChild {
  std::string name;  // the leaf, in UTF-8
  std::string path;  // the directory's path with the leaf
};

// What directory `dir` holds, in the order the system lists it, without
// "." and "..". Fails ("list directory") when it cannot be read to the end.
Result<std::vector<DirectoryChild>> ListDirectory(const std::string& dir);

// `utf8_path` as std::filesystem takes it. A plain std::string would be read
// in the ANSI code page on Windows, so a name outside that code page would
// be lost.
std::filesystem::path FilesystemPath(std::string_view utf8_path);

// A std::filesystem path in the program's text: UTF-8, whatever the
// system's own encoding.
std::string PathText(const std::filesystem::path& path);

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_PATHS_H_
