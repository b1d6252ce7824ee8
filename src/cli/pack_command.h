// `quarlex-cli pack DIR ARCHIVE`: builds an archive from a directory tree.
//
// The tree is walked first and every limit of the format is checked from the
// names and sizes the walk found, before any content is read. Every file or
// directory that is left out (links, special files, the extraction log, the
// archive itself) or cannot be packed (names without a form in the code
// page, names unpacking would refuse, sizes past the limits) is listed with
// its reason; anything that cannot be packed stops the command before
// anything is written. Files are then read, compressed and written to the
// archive in table order, so that only a bounded amount of content is held
// at a time (kPackBytesInFlight), and the archive appears at its path only
// once complete.
#ifndef QUARLEX_CLI_PACK_COMMAND_H_
#define QUARLEX_CLI_PACK_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/console.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

// Content held at once while packing: the files being read or compressed
// and their compressed data not yet written, each reckoned as its size plus
// the largest encoding of that size. A single file larger than this is
// packed on its own.
inline constexpr int64_t kPackBytesInFlight = int64_t{256} << 20;

struct PackCommandOptions {
  std::string tree;     // DIR
  std::string archive;  // ARCHIVE
  std::string code_page = std::string(kDefaultCodePage);
  std::vector<std::string> excludes;  // --exclude, any number
  int jobs = 0;                       // compressing threads; 0: one per core, up to 8
  bool verbose = false;               // list each file as it is packed
  bool quiet = false;                 // print nothing but errors and omissions
  int64_t bytes_in_flight = kPackBytesInFlight;  // not an option; tests lower it
};

// Runs the command. Returns the exit status: 0 when the archive was written
// (files may have been skipped, and are listed), 1 when it could not be, 2
// for bad usage (DIR is not a directory, an unknown code page), 130 when
// interrupted (nothing written), 141 when standard output was closed. It
// tells every stop itself.
int RunPackCommand(const PackCommandOptions& options, FileServices& files,
                   Console& console);

}  // namespace quarlex

#endif  // QUARLEX_CLI_PACK_COMMAND_H_
