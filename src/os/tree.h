// Listing a directory tree as it is, for recording what a package holds and
// comparing it later.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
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
    /// Files hashed with known digests to go by: the file's device, inode,
    /// birth, modification time and size, which name its content without
    /// reading it; empty when the file system does not tell a birth time or
    /// the file was modified too recently to be sure no later write shares
    /// its modification time.
    std::string identity;
};

/// Digests of files hashed earlier, by their identity.
using KnownDigests = std::unordered_map<std::string, std::string>;

/// Every entry below the open directory `dir_fd`, sorted by path. Links are
/// listed as links, never followed; directories on another file system are
/// listed but not entered; FIFOs, sockets and devices are listed as Other and
/// never opened. With `digests`, each regular file is hashed (in chunks).
/// With `known` too, each regular file gets its identity, and one whose
/// identity is known takes that digest instead of being read: for recording
/// what a change left, never for checking what is there now. `error` gets
/// the errno of the first entry that could not be read (0 when all could),
/// and the listing goes on without it.
std::vector<TreeEntry> list_tree(int dir_fd, bool digests, int& error, const KnownDigests* known = nullptr);

}  // namespace kestrine
