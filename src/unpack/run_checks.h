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
                        std::span<const std::string> system_names, NameRules rules);

// Whether the run fits on the target's file system (FileServices::SpaceOn
// of `target_directory`). Refuses only what cannot fit: a run that would fit
// is never refused, and where the figures cannot tell, the run goes on with
// a warning and fails, if it must, at the first write that finds the disk
// full. Returns the warning, or an empty text when the run surely fits.
//
// What the run writes: each file entry with data (both sizes above 0),
// once per target path (the last entry for a path decides its size; paths
// equal as FoldedPathKey are one), and every directory that the directory
// pass makes for `directory_names` (each with its parents below the
// target), the regular files and directories already there being looked
// up (Inspect, no link followed) only when the first estimate does not
// fit: replacing a file gives its blocks back (each file once by its
// identity), and a directory that exists costs nothing.
//
// Refused ("check free space"), with the figures in bytes and binary units
// ("549755813888 bytes (512.0 GiB)"):
//  - bytes: the files' bytes (a file of at most 4 KiB counted as none,
//    since some file systems keep it in its inode, directories as none, the
//    replaced files' blocks given back) exceed the free bytes, blocks
//    reserved for the administrator included, or 32 times that on a file
//    system that may hold more (compression stores 128 KiB in no less than
//    one 4 KiB block);
//  - files: the new files and directories exceed the files the file system
//    can still create, when it sets a limit.
// Warned about: the files rounded up to whole blocks, one block for each
// new directory, exceed what every user may write, or the new files and
// directories exceed the files it can still create.
//
// A failure to query the free space or to inspect a path is returned as it
// is, as any failure of the system is: file services that wrap others must
// pass both questions on.
//
// `target_directory` is the target as the run has it (Text1 or the output
// directory); its final separator is taken in the host's form, as
// JoinEntryPath takes it. `paths` is parallel to `entries`: each entry's
// target path, empty for an entry that is not written. `directory_names`
// are the system names, relative to the target, of the directory entries
// that the directory pass makes.
Result<std::string> CheckFreeSpace(FileServices& files,
                                   const std::string& target_directory,
                                   std::span<const ArchiveEntry> entries,
                                   std::span<const std::string> paths,
                                   std::span<const std::string> directory_names = {});

// A byte count for people: "N bytes" below 1 KiB, otherwise one decimal in
// KiB, MiB, GiB or TiB ("1.5 MiB").
std::string HumanBytes(int64_t bytes);

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_RUN_CHECKS_H_
