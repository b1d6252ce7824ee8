// The hostile archives: one table of archives that a stranger could hand the
// tool, each with the outcome the unpacking run must reach.
//
// Every archive is made in memory by the archive writer and then, where the
// writer would refuse, damaged field by field. The same table drives the
// test bed (hostile_archive_test.cc) and the resource measurements
// (write_hostile_archives.cc, measure_bounds.sh).
//
// A case runs in a sandbox: the client directory "client/" (the target,
// holding the archive "data.grf" and whatever `before` lists) beside a
// directory "outside/" and a file "sentinel.txt" that no run may touch.
#ifndef QUARLEX_TESTS_HOSTILE_HOSTILE_ARCHIVES_H_
#define QUARLEX_TESTS_HOSTILE_HOSTILE_ARCHIVES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "unpack/entry_names.h"

namespace quarlex::hostile {

// Something in the client directory before the run. Paths are relative to
// the client directory, with '/' between components.
struct Existing {
  enum Type { kFile, kDirectory, kSymlink };
  Type type = kFile;
  std::string path;
  std::string content;  // a file's bytes, or where a symlink points
};

struct HostileCase {
  std::string name;   // a test name: letters, digits and '_'
  std::string about;  // what the archive does, in a line
  std::function<std::vector<uint8_t>()> build;
  // The archive's file name in the client directory.
  std::string archive_name = "data.grf";
  std::vector<Existing> before;
  NameRules rules = NameRules::kPosix;
  // Runs with UnpackOptions::skip_identical.
  bool skip_identical = false;
  // True when the run must end with " : Done Unpacking"; false when it must
  // take the failure path with a reason that contains `reason`.
  bool unpacks = false;
  std::string reason;
  // Every file that differs from before the run once it has ended, new or
  // replaced, with its exact bytes; any other change in the client directory
  // (besides FS.log and new directories in `directories`) is a fault.
  std::map<std::string, std::string> files;
  std::vector<std::string> directories;
  // For the large rows: adds to `files` and `directories` when the row runs,
  // so that listing the table stays cheap.
  std::function<void(std::map<std::string, std::string>& files,
                     std::vector<std::string>& directories)>
      expand;
  // Among the worst inputs for memory or time, measured by measure_bounds.sh.
  bool worst = false;
  // Measured by measure_bounds.sh only: a row whose run makes so much (half
  // a million directories) that the test bed would take minutes over it.
  bool measure_only = false;
};

// The whole table. Building an archive that the writer refuses is a fault
// of the table and throws std::runtime_error.
const std::vector<HostileCase>& HostileCases();

// The rows the test bed runs: all but those measured only.
std::vector<HostileCase> TestBedCases();

}  // namespace quarlex::hostile

#endif  // QUARLEX_TESTS_HOSTILE_HOSTILE_ARCHIVES_H_
