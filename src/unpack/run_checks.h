// Checks an archive's run makes on its whole table before it writes a file:
// which stored names would become one file, and whether the files fit on
// the target's file system.
//
// Everything here is a function of its arguments (and, for the free space,
// of what FileServices reports); nothing keeps state between runs.
#ifndef QUARLEX_UNPACK_RUN_CHECKS_H_
#define QUARLEX_UNPACK_RUN_CHECKS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_directory.h"
#include "base/result.h"
#include "platform/file_services.h"
#include "unpack/entry_names.h"

namespace quarlex {

// Under NameRules::kPosix, fails when two distinct stored names of the table
// (ArchiveEntry::Name as read, before conversion) become one system-text
// name, byte for byte: "x\x80.txt", whose byte 0x80 does not convert and is
// escaped, and a stored literal "x%80.txt" both become "x%80.txt", and one
// file would silently replace the other. The same stored name twice is no
// merge (the later entry replaces the earlier one, as the format intends).
// Only the names that become paths take part: directory entries, and file
// entries with data (both sizes above 0). The reason names both entries
// (index and stored name, with bytes outside printable ASCII as \xNN) and
// the path they share.
//
// Under NameRules::kWindows returns Ok: names there keep their bytes, and
// the names that meet through the code page are reported by the front end.
//
// `system_names` is parallel to `entries`.
Status CheckMergedNames(std::span<const ArchiveEntry> entries,
                        std::span<const std::string> system_names,
                        NameRules rules);

// Fails when the file entries with data (both sizes above 0), counted once
// per distinct target path (the last entry for a path decides its size),
// cannot fit in FileServices::FreeSpace(target_directory). The total is
// first compared with the free space alone; only when it does not fit are
// the regular files already at those paths (Inspect, no link followed, each
// file counted once by its identity) taken as space the run gives back when
// it replaces them. The reason gives the figures in bytes and in binary
// units ("549755813888 bytes (512.0 GiB)"). A failure to query the free
// space or to inspect a path is returned as it is, as any failure of the
// system is: file services that wrap others must pass both questions on.
//
// `target_directory` is the target as the run has it (Text1 or the output
// directory); its final separator is taken in the host's form, as
// JoinEntryPath takes it. `paths` is parallel to `entries`: each entry's
// target path, empty for an entry that is not written.
Status CheckFreeSpace(FileServices& files, const std::string& target_directory,
                      std::span<const ArchiveEntry> entries,
                      std::span<const std::string> paths);

// A byte count for people: "N bytes" below 1 KiB, otherwise one decimal in
// KiB, MiB, GiB or TiB ("1.5 MiB").
std::string HumanBytes(int64_t bytes);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_RUN_CHECKS_H_
