// Measuring a directory tree.
#pragma once

#include <cstdint>
#include <string>

namespace kestrine {

struct DirSize {
    std::uint64_t bytes = 0;  ///< sum of the sizes of the files counted
    std::uint32_t files = 0;  ///< regular files counted
};

/// Walks `path`, following links to directories. A regular file counts with
/// its own size; a link to a regular file counts as one file with the size
/// of the link itself. Broken links, sockets, pipes and devices are skipped,
/// and anything unreadable counts as nothing. A directory that is already on
/// the current path (a link back to an ancestor) is not entered again, so
/// cycles end at once; the walk keeps its own stack, so depth cannot
/// exhaust the call stack. One descriptor stays open per level: below the
/// depth the open-file limit allows, directories count as unreadable.
DirSize calculate_dir_size(const std::string& path);

}  // namespace kestrine
