#include "lib/root_lock.h"

#include "lib/files.h"
#include "lib/stop_signals.h"
#include "base/text.h"
#include "logging/logger.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrine {
namespace {

constexpr int kRetryMilliseconds = 100;

/// A small file of /proc, read whole (without streams, whose set-up would
/// weigh on every start of the service).
std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

/// A process other than this one that has the file (device, inode) open,
/// found through /proc/*/fd: the lock goes with an open descriptor, so a
/// package manager that inherited it from a service that is gone holds it.
std::optional<long> process_with_open(dev_t device, ino_t inode) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<long> found;
    const long self = ::getpid();
    while (!found) {
        const dirent* entry = ::readdir(proc);
        if (!entry) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || std::atol(entry->d_name) == self) continue;
        const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        while (const dirent* fd = ::readdir(dir)) {
            struct stat st;
            if (fd->d_name[0] != '.' && ::stat((fds + "/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == device &&
                st.st_ino == inode) {
                found = std::atol(entry->d_name);
                break;
            }
        }
        ::closedir(dir);
    }
    ::closedir(proc);
    return found;
}

std::string describe_holder(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "unknown";
    // /proc/locks names the process that took the lock, which may have died
    // and left it with a child: then the one that has it open is named.
    auto pid = flock_holder(st.st_dev, st.st_ino);
    if (!pid || *pid == ::getpid() || ::kill(static_cast<pid_t>(*pid), 0) != 0) {
        if (auto other = process_with_open(st.st_dev, st.st_ino)) pid = other;
    }
    if (!pid) return "unknown";
    std::string comm = read_proc_file("/proc/" + std::to_string(*pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "pid " + std::to_string(*pid) + (comm.empty() ? "" : " (" + comm + ")");
}

}  // namespace

std::optional<long> flock_holder(unsigned long device, unsigned long inode) {
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a
    // waiter's own line starts "1: -> FLOCK" and does not match.
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(device), minor(device), inode);
    const std::string locks = read_proc_file("/proc/locks");
    for (std::size_t start = 0; start < locks.size();) {
        const std::size_t end = std::min(locks.find('\n', start), locks.size());
        const std::string line = locks.substr(start, end - start);
        start = end + 1;
        char kind[16], mode[16], access[16], where[64];
        long pid = 0;
        if (std::sscanf(line.c_str(), "%*s %15s %15s %15s %ld %63s", kind, mode, access, &pid, where) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(where, id) == 0) {
            return pid;
        }
    }
    return std::nullopt;
}

InstallRootLock::InstallRootLock(const Context& context) {
    // After a stop signal nothing new starts, a wait included.
    if (stop_requests() > 0) {
        interrupted_ = true;
        return;
    }
    const DirFd root(context.install_root);
    if (!root) return;
    const std::string path = context.install_root + "/" + kLockFileName;
    while (lock_once(root.get(), path) == Attempt::Retry) {
    }
}

InstallRootLock::Attempt InstallRootLock::lock_once(int root_fd, const std::string& path) {
    // A directory only the service's user can enter: no other user can open
    // it to hold the lock, and a stray `rm` does not remove it. The file in
    // it keeps it from being an empty directory that rmdir takes.
    if (::mkdirat(root_fd, kLockFileName, 0700) == 0) {
        const int marker = ::openat(root_fd, (std::string(kLockFileName) + "/" + kLockMarker).c_str(),
                                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (marker >= 0) ::close(marker);
    }
    // Not through a link, and never a FIFO or a file planted there.
    const int fd = ::openat(root_fd, kLockFileName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_error = errno;
    struct stat st;
    const bool there = fd < 0 && ::fstatat(root_fd, kLockFileName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (fd < 0 && !there) {
        // A read-only install root, or a user who may not write it: no run
        // can change it either, so the run goes on and meets the same wall.
        KLOG(Warn, "Could not create the install-root lock; going on without it",
             {{"path", path}, {"error", os_error_text(open_error)}});
        return Attempt::Done;
    }
    // A link, a file, a FIFO, or another user's directory: none of them is
    // the lock.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (fd >= 0) ::close(fd);
        error_ = "the install-root lock " + path + " is not a directory of the service's user";
        return Attempt::Done;
    }
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
    bool logged = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int lock_error = errno;
        if (lock_error != EWOULDBLOCK && lock_error != EINTR) break;  // locking unsupported: go on unguarded
        if (!logged) {
            KLOG(Warn, "Waiting for another package-manager run on the install root to finish",
                 {{"holder", describe_holder(fd)}});
            logged = true;
        }
        pollfd wake{stop_wake_fd(), POLLIN, 0};
        if (::poll(&wake, 1, kRetryMilliseconds) > 0) drain_stop_wake_fd();
        if (stop_requests() > 0) {
            ::close(fd);
            interrupted_ = true;
            return Attempt::Done;
        }
    }
    // What was waited on may no longer be the lock (moved aside or removed
    // meanwhile): then the lock is whatever the path names now.
    struct stat now;
    if (::fstatat(root_fd, kLockFileName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        return Attempt::Retry;
    }
    fd_ = fd;
    return Attempt::Done;
}

InstallRootLock::~InstallRootLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrine
