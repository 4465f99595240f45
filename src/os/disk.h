// What makes a write last a power loss: syncing a file or a directory,
// syncing a whole file system, and the renames and removals whose order the
// service's records depend on. An interface, so that tests can watch the
// order of these steps, or make one fail, without a disk; the real one is
// the only one the service uses.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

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

/// A disk that makes many writes last with a few barriers instead of a sync
/// each: a sync() or sync_file_system() only notes the file system it is
/// for, and a rename waits in a queue; barrier() syncs each noted file
/// system once, and put_in_place() makes the queued renames in the order
/// they were asked for. So a group of staged files is written, made to last
/// by one barrier, renamed in place, and the renames made to last by one
/// more: no name ever leads to content that a power loss could take back.
/// Removals and new directories are made at once. The descriptors it is
/// handed may be closed before the barrier: it keeps its own.
class DeferredSyncs final : public Disk {
public:
    explicit DeferredSyncs(Disk& disk) : disk_(disk) {}
    ~DeferredSyncs() override;
    DeferredSyncs(const DeferredSyncs&) = delete;
    DeferredSyncs& operator=(const DeferredSyncs&) = delete;

    int sync(int fd) override { return note(fd); }
    int sync_file_system(int fd) override { return note(fd); }
    /// Queued; 0, or the errno of keeping the directories open.
    int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
    int remove(int dir_fd, const std::string& name) override { return disk_.remove(dir_fd, name); }
    int make_dir(int dir_fd, const std::string& name, mode_t mode) override { return disk_.make_dir(dir_fd, name, mode); }

    /// Syncs each file system noted since the last barrier, once: 0 or the
    /// first errno. It may run on another thread while this one goes on
    /// writing: what is noted meanwhile waits for the next barrier.
    int barrier();
    /// Makes the queued renames, in order, and notes their directories for
    /// the next barrier: 0 or the errno of the first that failed (it and the
    /// rest are dropped, and their staged files removed).
    int put_in_place();
    /// Whether anything waits for a barrier or for put_in_place().
    bool pending() const;
    /// Leaves what waits for a barrier to `later`, whose barrier makes it
    /// last; nothing may wait for put_in_place(). 0, or EBUSY when it does.
    int hand_over(DeferredSyncs& later);

private:
    struct Rename {
        int from_dir;
        std::string from;
        int to_dir;
        std::string to;
    };
    /// A descriptor of its own on the file system of `fd`, unless one of
    /// that file system is already noted. 0 or the errno.
    int note(int fd);
    int keep(int fd);

    Disk& disk_;
    mutable std::mutex mutex_;
    std::vector<std::pair<dev_t, int>> noted_;  ///< one descriptor per file system to sync
    std::vector<Rename> renames_;
    std::vector<int> kept_;                     ///< descriptors the queued renames use
};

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
