// What makes a write last a power loss: syncing a file or a directory,
// syncing a whole file system, and the renames and removals whose order the
// service's records depend on. An interface, so that tests can watch the
// order of these steps, or make one fail, without a disk; the real one is
// the only one the service uses.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrine {

class Disk {
public:
    virtual ~Disk() = default;
    /// fsync(): an open file's content, or the names in an open directory.
    /// 0 or the errno.
    virtual int sync(int fd) = 0;
    /// syncfs(): everything written by anyone on the file system that holds
    /// the open `fd`. 0 or the errno.
    virtual int sync_file_system(int fd) = 0;
    /// renameat(): 0 or the errno.
    virtual int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) = 0;
    /// Removes `name` in `dir_fd`, and everything below it when it is a
    /// directory (remove_tree_at): 0, also when there was nothing, or the
    /// errno.
    virtual int remove(int dir_fd, const std::string& name) = 0;
    /// mkdirat(): 0 or the errno (EEXIST when there is something there).
    virtual int make_dir(int dir_fd, const std::string& name, mode_t mode) = 0;
};

/// The system's own disk.
Disk& real_disk();

/// Writes `content` as `name` in the open directory `dir_fd` so that it
/// lasts a power loss: staged under a temporary name and synced, renamed
/// over `name`, and the directory synced. 0 or the errno; on failure `name`
/// is what it was (or, when only the directory's sync failed, may be the new
/// content without lasting a power loss).
int write_file_durably(Disk& disk, int dir_fd, const std::string& name, const std::string& content,
                       std::optional<mode_t> mode = std::nullopt);

/// Makes the directory `name` in `dir_fd` and, when it was made, syncs
/// `dir_fd`, so that the new name lasts a power loss. 0, also when it was
/// already there, or the errno.
int make_dir_durably(Disk& disk, int dir_fd, const std::string& name, mode_t mode = 0700);

/// Removes `name` (and all below it) from `dir_fd` and syncs `dir_fd`. 0 or
/// the first errno.
int remove_durably(Disk& disk, int dir_fd, const std::string& name);

}  // namespace kestrine
