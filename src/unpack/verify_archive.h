// Checks an archive without writing anything: reads its table and decodes
// every file entry in memory, as an unpacking run would.
#ifndef QUARLEX_UNPACK_VERIFY_ARCHIVE_H_
#define QUARLEX_UNPACK_VERIFY_ARCHIVE_H_

#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/entry_names.h"

namespace quarlex {

struct EntryProblem {
  int index;         // in the table
  std::string name;  // system text
  Error error;
};

struct VerifyReport {
  int entries = 0;        // in the table
  int files_decoded = 0;  // file entries with data, decoded whole
  std::vector<EntryProblem> problems;

  bool ok() const { return problems.empty(); }
};

// Every directory entry and every file entry with data is checked as
// UnpackArchive would before using it: a name it would refuse under
// `rules`, data outside the archive, data that does not decode to its size. A
// table that cannot be read is the Result's error. `names` may be null (names
// kept as stored).
Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   NameRules rules = kHostNameRules);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_VERIFY_ARCHIVE_H_
