// Measuring a directory tree.
#pragma once

#include <cstdint>
#include <string>

namespace kestrine {

struct DirSize {
    std::uint64_t bytes = 0;  ///< sum of the sizes of the files counted
    std::uint32_t files = 0;  ///< regular files counted
};

/// Walks the directory `relative` from the open directory `root_fd`,
/// following symbolic links wherever they lead, except the kernel's magic
/// links and into pseudo file systems (/proc, /sys), which count as
/// missing. A regular file counts with its own size;
/// a link to a regular file counts as one file with the size of the link
/// itself. Broken links, sockets, pipes and devices are skipped, and
/// anything unreadable counts as nothing. Each directory (device and inode)
/// is entered at most once, however many links lead to it, so cycles end at
/// once and link graphs cost what their distinct directories cost; the walk
/// keeps its own stack, so depth cannot exhaust the call stack. One
/// descriptor stays open per level: below the depth the open-file limit
/// allows, directories count as unreadable.
DirSize calculate_dir_size(int root_fd, const std::string& relative);

}  // namespace kestrine
