// UnpackArchive: one archive into the target directory, with its FS.log
// block, status texts and progress.
#ifndef QUARLEX_UNPACK_UNPACK_ARCHIVE_H_
#define QUARLEX_UNPACK_UNPACK_ARCHIVE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/window_ops.h"

namespace quarlex {

// What a run needs besides the window and the disk. The defaults give the
// window's behaviour.
struct UnpackOptions {
  // When set, FS.log, the directories and the files go here (a directory
  // text ending in a separator) instead of the archive's own directory.
  std::optional<std::string> output_directory;
  // Called after each file is written, with its path.
  std::function<void(const std::string& path, const ArchiveEntry& entry)>
      on_file_written;
};

// The services one run uses. None is owned.
struct UnpackContext {
  WindowOps* window = nullptr;
  FileServices* files = nullptr;
  NameConverter* names = nullptr;  // archive code page -> system text
  UnpackOptions options;
};

// Unpacks archive `archive_name`, which lies in the directory given by the
// text of Text1, into that directory (or options.output_directory). Returns
// success, or the reason the run was abandoned; either way the status line
// shows the run's final text (A + " : Done Unpacking" or
// A + " : Error, Unpacking Aborted").
Status UnpackArchive(const std::string& archive_name, UnpackContext& context);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_UNPACK_ARCHIVE_H_
