// Listing a directory tree as it is, for recording what a package holds and
// comparing it later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrine {

/// One entry below the top of a tree.
struct TreeEntry {
    enum class Type { File, Link, Directory, Other };
    std::string path;  ///< relative to the top, "/"-separated
    Type type = Type::Other;
    std::uint64_t size = 0;  ///< files only
    std::string digest;      ///< files: SHA-256 hex, when asked for
    std::string target;      ///< links: what the link says
};

/// Every entry below the open directory `dir_fd`, sorted by path. Links are
/// listed as links, never followed; directories on another file system are
/// listed but not entered; FIFOs, sockets and devices are listed as Other and
/// never opened. With `digests`, each regular file is hashed (in chunks).
/// `error` gets the errno of the first entry that could not be read (0
/// when all could), and the listing goes on without it.
std::vector<TreeEntry> list_tree(int dir_fd, bool digests, int& error);

}  // namespace kestrine
