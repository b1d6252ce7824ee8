// Turns a directory tree into the entries of an archive, for
// `quarlex-cli pack`.
#ifndef QUARLEX_CLI_PACK_TREE_H_
#define QUARLEX_CLI_PACK_TREE_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_writer.h"
#include "base/result.h"

namespace quarlex {

// Every directory and regular file under `root`, in name order, each
// directory listed before what it holds; names relative to `root` with '\'
// between components, converted from the system's UTF-8 to `code_page`.
// Symbolic links and other special files are left out, and so is `skip`
// (the archive being written, should it lie inside the tree). Fails on a
// name that has no form in the code page or a file that cannot be read.
Result<std::vector<WriterEntry>> CollectTree(
    const std::filesystem::path& root, std::string_view code_page,
    const std::filesystem::path& skip = {});

}  // namespace quarlex

#endif  // QUARLEX_CLI_PACK_TREE_H_
