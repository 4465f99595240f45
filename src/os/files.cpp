#include "os/files.h"

#include "os/disk.h"

#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace kestrine {
namespace {

int write_all(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::optional<std::string> read_open_file(int fd, const struct stat& st, std::size_t limit, std::size_t spare) {
    std::string bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > limit) {
            ::close(fd);
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.reserve(static_cast<std::size_t>(st.st_size) + spare);
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > limit) {
            const int err = n < 0 ? errno : EFBIG;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool stat_path(const std::string& path, struct stat& st) {
    return !contains_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat_path(path, st);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool on_pseudo_file_system(int fd) {
    constexpr unsigned long kConfigFsMagic = 0x62656570;  // not in every linux/magic.h
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case kConfigFsMagic:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC: return true;
        default: return false;
    }
}

bool on_pseudo_file_system(int fd, const struct stat& st) {
    // Every pseudo file system is mounted on an anonymous device (major 0);
    // a file on a device of its own (a disk's partition) is on none, and
    // needs no statfs to say so.
    return major(st.st_dev) == 0 && on_pseudo_file_system(fd);
}

int accept_for_reading(int fd, struct stat* st_out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // A pipe, socket or device would block or never end, and so can a file
    // of a pseudo file system; a directory is let through and fails on its
    // first read as usual. O_NONBLOCK is left on: it does nothing for a
    // regular file or a directory.
    if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || on_pseudo_file_system(fd, st)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (st_out) *st_out = st;
    return fd;
}

int open_for_reading(const std::string& path, struct stat* st_out) {
    if (contains_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that opening a FIFO cannot stall the service.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    return accept_for_reading(fd, st_out);
}

int open_at_for_reading(int dir_fd, const std::string& name, int flags, struct stat* st) {
    if (contains_nul(name)) {
        errno = EINVAL;
        return -1;
    }
    const int opened = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
    return opened < 0 ? -1 : accept_for_reading(opened, st);
}

namespace {

/// Kernels before 5.6 (and some system call filters) have no openat2; once
/// it is found missing, links are resolved here instead.
std::atomic<bool> g_no_openat2{false};

/// openat2 with `resolve`, retried when a rename raced the lookup; -1 with
/// errno ENOSYS where the kernel has no openat2.
int openat2_retrying(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
    if (g_no_openat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    long fd;
    while ((fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how)) < 0 && errno == EAGAIN) {
    }
    if (fd < 0 && errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

/// Closes `fd` keeping errno.
void close_keeping_errno(int fd) {
    const int err = errno;
    ::close(fd);
    errno = err;
}

/// How many links one lookup follows, as the kernel's limit.
constexpr int kMaxLinks = 40;

}  // namespace

int open_following_by_hand(int dir_fd, const std::string& relative, int flags) {
    if (contains_nul(relative)) {
        errno = EINVAL;
        return -1;
    }
    std::string rest = relative.empty() ? "." : relative;
    int dir = rest.front() == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return -1;
    int links = 0;
    for (;;) {
        // The next component and what follows it; "" and "." name the
        // directory itself.
        std::size_t begin = rest.find_first_not_of('/');
        if (begin == std::string::npos) rest = ".", begin = 0;
        const std::size_t end = std::min(rest.find('/', begin), rest.size());
        const std::string name = rest.substr(begin, end - begin);
        const std::size_t next = rest.find_first_not_of('/', end);
        const bool last = next == std::string::npos;
        if (name == "." && !last) {
            rest.erase(0, next);
            continue;
        }
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            close_keeping_errno(dir);
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (last) {
                // Opened without following, so that a link put there since
                // the look above is refused rather than followed.
                const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
                close_keeping_errno(dir);
                return fd;
            }
            if (!S_ISDIR(st.st_mode)) {
                ::close(dir);
                errno = ENOTDIR;
                return -1;
            }
            const int sub = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close_keeping_errno(dir);
            if (sub < 0) return -1;
            dir = sub;
            rest.erase(0, next);
            continue;
        }
        // A link is followed by its text, as a plain path leads. The
        // kernel's magic links all live on pseudo file systems (/proc), so
        // no link is followed from one.
        if (++links > kMaxLinks || on_pseudo_file_system(dir)) {
            ::close(dir);
            errno = ELOOP;
            return -1;
        }
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(dir, name.c_str(), text, sizeof text);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) {
            if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
            close_keeping_errno(dir);
            return -1;
        }
        std::string target(text, static_cast<std::size_t>(n));
        if (!last) target += "/" + rest.substr(next);
        rest = std::move(target);
        if (rest.front() == '/') {
            ::close(dir);
            dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) return -1;
        }
    }
}

int open_following(int dir_fd, const std::string& relative, int flags) {
    if (contains_nul(relative)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openat2_retrying(dir_fd, relative.empty() ? "." : relative.c_str(), flags, RESOLVE_NO_MAGICLINKS);
    if (fd < 0 && errno == ENOSYS) return open_following_by_hand(dir_fd, relative, flags);
    return fd;
}

int open_for_reading_following(int dir_fd, const std::string& relative, struct stat* st) {
    if (contains_nul(relative)) {
        errno = EINVAL;
        return -1;
    }
    // A path with no link on it (a package's own manifest, as installed) is
    // opened at once: nothing but the install root's owner can put a device
    // there.
    const int fd = openat2_retrying(dir_fd, relative.empty() ? "." : relative.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY,
                                    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return accept_for_reading(fd, st);
    if (errno != ELOOP && errno != ENOSYS) return -1;
    // A link leads wherever it points: what it leads to is found without
    // being opened, so that a link to a device (a watchdog, a tape, a
    // terminal) is refused before opening it could do anything; then that
    // very file is opened through its descriptor.
    const int found = open_following(dir_fd, relative, O_PATH);
    if (found < 0) return -1;
    struct stat kind {};
    if (::fstat(found, &kind) != 0 || (!S_ISREG(kind.st_mode) && !S_ISDIR(kind.st_mode))) {
        const int err = errno;
        ::close(found);
        errno = S_ISREG(kind.st_mode) || S_ISDIR(kind.st_mode) ? err : EINVAL;
        return -1;
    }
    // This process's descriptor directory, looked up once.
    static const int own_fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char name[16];
    std::snprintf(name, sizeof name, "%d", found);
    const int reopened = ::openat(own_fds, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    close_keeping_errno(found);
    return reopened < 0 ? -1 : accept_for_reading(reopened, st);
}

bool stat_following(int dir_fd, const std::string& relative, struct stat& st) {
    const int fd = open_following(dir_fd, relative, O_PATH);
    if (fd < 0) return false;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok;
}

DirStream open_dir_following(int dir_fd, const std::string& relative) {
    const int fd = open_following(dir_fd, relative, O_RDONLY | O_DIRECTORY);
    DirStream dir(fd < 0 ? nullptr : ::fdopendir(fd), ::closedir);
    if (!dir && fd >= 0) ::close(fd);
    return dir;
}

DirFd::DirFd(const std::string& path)
    : fd_(contains_nul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

DirFd::~DirFd() {
    if (fd_ >= 0) ::close(fd_);
}

int create_dir_all(const std::string& path) {
    if (contains_nul(path)) return EINVAL;
    if (path.empty()) return ENOENT;
    if (::mkdir(path.c_str(), 0755) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
        const std::size_t slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            if (int parent = create_dir_all(path.substr(0, slash))) return parent;
            if (::mkdir(path.c_str(), 0755) == 0) return 0;
            err = errno;
        }
    }
    return is_directory(path) ? 0 : err;
}

int open_directory_nofollow(const std::string& path) {
    if (contains_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

namespace {
constexpr std::string_view kStagedPrefix = ".tmp-";
constexpr std::size_t kStagedRandomLength = 10;
constexpr char kStagedAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
}  // namespace

bool is_staged_file_name(std::string_view name) {
    if (!name.starts_with(kStagedPrefix) || name.size() != kStagedPrefix.size() + kStagedRandomLength) return false;
    return name.substr(kStagedPrefix.size()).find_first_not_of(kStagedAlphabet) == std::string_view::npos;
}

StagedFile::StagedFile(Disk& disk, int dir_fd, std::string name, const std::string& content, std::optional<mode_t> mode)
    : disk_(&disk), dir_fd_(dir_fd), name_(std::move(name)) {
    if (contains_nul(name_) || name_.empty() || name_.find('/') != std::string::npos) {
        error_ = EINVAL;
        return;
    }
    // A short random name, so that any file whose own name fits has a
    // temporary that fits too.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned char random[kStagedRandomLength];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            error_ = EIO;
            return;
        }
        std::string temp(kStagedPrefix);
        for (unsigned char r : random) temp.push_back(kStagedAlphabet[r % 36]);
        fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            error_ = errno;
            return;
        }
        if (fd >= 0) temp_ = std::move(temp);
    }
    if (fd < 0) {
        error_ = EEXIST;
        return;
    }
    int err = write_all(fd, content);
    if (!err && mode && ::fchmod(fd, *mode & 07777) != 0) err = errno;
    if (!err) err = disk.sync(fd);
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlinkat(dir_fd, temp_.c_str(), 0);
        temp_.clear();
        error_ = err;
    }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : disk_(other.disk_), dir_fd_(other.dir_fd_), name_(std::move(other.name_)), temp_(std::move(other.temp_)), error_(other.error_) {
    other.temp_.clear();
}

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
}

int StagedFile::commit() {
    if (error_) return error_;
    if (temp_.empty()) return EINVAL;
    if (const int err = disk_->rename(dir_fd_, temp_, dir_fd_, name_)) return err;
    temp_.clear();
    return 0;
}

int replace_file_atomically(Disk& disk, int dir_fd, const std::string& name, const std::string& content,
                            std::optional<mode_t> mode) {
    StagedFile staged(disk, dir_fd, name, content, mode);
    return staged.commit();
}

std::optional<std::string> read_file_at(int dir_fd, const std::string& name, std::size_t limit, struct stat* st_out,
                                        int flags) {
    struct stat st;
    const int fd = open_at_for_reading(dir_fd, name, flags, &st);
    if (fd < 0) return std::nullopt;
    if (st_out) *st_out = st;
    return read_open_file(fd, st, limit);
}


int remove_tree_at(int dir_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return EXDEV;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int first_error = 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    for (const std::string& child : names) {
        struct stat cs;
        // Another file system mounted below is not ours to empty.
        if (::fstatat(fd, child.c_str(), &cs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cs.st_mode) && cs.st_dev != st.st_dev) {
            if (!first_error) first_error = EXDEV;
            continue;
        }
        const int err = remove_tree_at(fd, child);
        if (err && !first_error) first_error = err;
    }
    ::closedir(dir);
    if (first_error) return first_error;
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace kestrine
