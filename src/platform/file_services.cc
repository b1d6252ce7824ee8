// What every platform's file services share: the operations built on the
// staged-write primitives.
#include "platform/file_services.h"

namespace quarlex {

Status ReplaceFile(FileServices& files, const std::string& path,
                   std::span<const uint8_t> data) {
  auto staging = files.BeginStage(path);
  if (!staging.ok()) return staging.error();
  QUARLEX_RETURN_IF_ERROR((*staging)->Append(data));
  auto staged = (*staging)->Finish();
  if (!staged.ok()) return staged.error();
  return files.CommitStagedFile(*staged);
}

}  // namespace quarlex
