// Files and directories: opening without blocking or being led into pseudo
// file systems, reading bounded, and writing through staged renames. Paths holding a NUL byte are
// refused rather than silently cut short at the NUL.
//
// Every file the service reads may have been planted by a package, so a
// read is refused, not attempted, when it could block, never end, or be
// unbounded: pipes, sockets and devices, and anything on a pseudo file
// system (/proc, /sys and their kind), whose "regular files" can be endless
// or read forever.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace kestrine {

class Disk;

/// stat() following symbolic links; false on any error.
bool stat_path(const std::string& path, struct stat& st);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

/// True when the open descriptor lies on a pseudo file system (proc, sysfs,
/// debugfs, tracefs, securityfs, cgroup, configfs, bpf, pstore, efivarfs).
bool on_pseudo_file_system(int fd);
/// The same for a descriptor whose metadata `st` is at hand: statfs is only
/// asked where the device is an anonymous one, as every pseudo file
/// system's is.
bool on_pseudo_file_system(int fd, const struct stat& st);

/// Opens a file for reading, refusing pipes, sockets, devices and pseudo
/// file systems (EINVAL). The descriptor, or -1 with errno set. When `st` is
/// given it receives the file's metadata.
int open_for_reading(const std::string& path, struct stat* st = nullptr);

/// The same check for a descriptor opened non-blocking by other means
/// (openat2, a directory-relative open): returns `fd`, or closes it and
/// returns -1 with errno set. The descriptor stays non-blocking, which
/// changes nothing for the regular files and directories let through.
int accept_for_reading(int fd, struct stat* st = nullptr);

/// Opens `relative` from the open directory `dir_fd` with openat2 and
/// RESOLVE_NO_MAGICLINKS: symbolic links are followed wherever they lead, as
/// operators link packages and manifests in from elsewhere, but the kernel's
/// magic links (/proc/*/fd, /proc/*/root and their kind) are refused with
/// ELOOP. Callers keep ".." and absolute paths out of `relative` themselves.
/// `flags` as for open(2); O_CLOEXEC is added. The descriptor, or -1 with
/// errno set. Where the kernel has no openat2, open_following_by_hand.
int open_following(int dir_fd, const std::string& relative, int flags);

/// open_following without openat2: each component is looked at without
/// following it, a link is followed by reading its text (so where a plain
/// path leads, and never through a magic link), and no link is followed
/// from a pseudo file system, where all magic links live; at most 40 links
/// (ELOOP). The last component is opened with O_NOFOLLOW added.
int open_following_by_hand(int dir_fd, const std::string& relative, int flags);

/// open_for_reading for `relative` from `dir_fd`, resolved as open_following
/// resolves it. A path with no link on it is opened once, as it is; through
/// a link, the file is first found without being opened and opened only
/// once it is known to be a regular file or a directory, so that a link to
/// a device never opens it.
int open_for_reading_following(int dir_fd, const std::string& relative, struct stat* st = nullptr);

/// stat() of `relative` from `dir_fd`, resolved as open_following resolves
/// it; false on any error. Nothing is opened for reading, so a FIFO or a
/// device is looked at without being waited on.
bool stat_following(int dir_fd, const std::string& relative, struct stat& st);

/// Reads the file open as `fd` (metadata `st`) whole, at most `limit` bytes,
/// with room reserved for `spare` more; a longer file is refused with EFBIG.
/// Closes `fd`. Absent with errno set on failure.
std::optional<std::string> read_open_file(int fd, const struct stat& st, std::size_t limit, std::size_t spare = 0);

/// Opens `name` in the open directory `dir_fd` as open_for_reading does,
/// with `flags` added (O_NOFOLLOW, say).
int open_at_for_reading(int dir_fd, const std::string& name, int flags, struct stat* st = nullptr);

/// A directory listing, closed when dropped.
using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;
/// Opens the directory `relative` from `dir_fd` (resolved as open_following
/// resolves it) for listing; null when it cannot be.
DirStream open_dir_following(int dir_fd, const std::string& relative);

/// An open directory descriptor, closed when dropped; -1 when the open
/// failed.
class DirFd {
public:
    explicit DirFd(int fd = -1) : fd_(fd) {}
    /// Opens the directory at `path` (links followed).
    explicit DirFd(const std::string& path);
    ~DirFd();
    DirFd(DirFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    DirFd& operator=(DirFd&&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

/// Creates `path` and any missing parents (mode 0755 less the umask, never
/// group- or world-writable). 0 on success, also when it already is a
/// directory; otherwise the errno.
int create_dir_all(const std::string& path);

/// Opens the directory at `path` without following a symbolic link at its
/// last component. The descriptor, or -1 with errno set.
int open_directory_nofollow(const std::string& path);

/// A new file written beside `name` in an open directory under a short
/// random temporary name, put in place by commit() (a rename, so readers see
/// the old file or the new one, never a partial one; a symbolic link at
/// `name` is replaced, not followed). Dropped uncommitted, it is removed.
class StagedFile {
public:
    /// Writes and syncs `content`; mode 0644 less the umask unless `mode`
    /// is given. error() tells whether that worked.
    StagedFile(Disk& disk, int dir_fd, std::string name, const std::string& content, std::optional<mode_t> mode = std::nullopt);
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    StagedFile& operator=(StagedFile&&) = delete;

    /// 0, or the errno of the write that failed.
    int error() const { return error_; }
    /// Renames the staged file over `name`: 0 or the errno (also when
    /// staging had failed). Afterwards nothing is left to remove.
    int commit();

private:
    Disk* disk_;
    int dir_fd_;
    std::string name_;
    std::string temp_;
    int error_ = 0;
};

/// Whether `name` is one a StagedFile gives its content before commit(): a
/// leftover of a writer that was killed, and nobody else's file.
bool is_staged_file_name(std::string_view name);

/// Stages `content` and commits it at once: 0 or the errno; on failure
/// nothing is left behind and `name` is unchanged.
int replace_file_atomically(Disk& disk, int dir_fd, const std::string& name, const std::string& content,
                            std::optional<mode_t> mode = std::nullopt);


/// Removes `name` in the open directory `dir_fd` and, when it is a
/// directory, everything below it; links are removed, never followed, and
/// no other file system is entered. 0 (also when there was nothing) or the
/// errno of the first removal that failed.
int remove_tree_at(int dir_fd, const std::string& name);

/// The whole content of the regular file `name` in the open directory
/// `dir_fd`, at most `limit` bytes; absent with errno set (ENOENT when there
/// is no such file, EFBIG when it is longer). `flags` are added to the open
/// (O_NOFOLLOW, say).
std::optional<std::string> read_file_at(int dir_fd, const std::string& name, std::size_t limit, struct stat* st = nullptr,
                                        int flags = 0);

}  // namespace kestrine
