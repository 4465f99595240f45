#include "root/root_lock.h"

#include "os/files.h"
#include "os/file_lock.h"
#include "os/stop_signals.h"
#include "base/text.h"
#include "logging/logger.h"
#include "base/notices.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrine {
namespace {

constexpr int kRetryMilliseconds = 100;

}  // namespace

InstallRootLock::InstallRootLock(const Context& context, Wait wait, const WhenHeld& when_held) {
    // After a stop signal nothing new starts, a wait included.
    if (!may_start_run()) {
        interrupted_ = true;
        return;
    }
    wait_began_ = std::chrono::steady_clock::now();
    const DirFd root(context.install_root);
    if (!root) return;
    const std::string path = context.install_root + "/" + kLockFileName;
    while (lock_once(context, root.get(), path, wait, when_held) == Attempt::Retry) {
    }
}

InstallRootLock::Attempt InstallRootLock::lock_once(const Context& context, int root_fd, const std::string& path,
                                                    Wait wait, const WhenHeld& when_held) {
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
    bool logged = false, orphans_ended = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int lock_error = errno;
        if (lock_error != EWOULDBLOCK && lock_error != EINTR) {
            // A file system that cannot lock a directory (some network file
            // systems): the run goes on unguarded, and says so.
            KLOG(Warn, "Could not lock the install root; going on without it",
                 {{"path", path}, {"error", os_error_text(lock_error)}});
            break;
        }
        if (!orphans_ended) {
            // Held, perhaps by a run that outlived the service that started
            // it; once that is ended the lock is tried again at once.
            orphans_ended = true;
            if (when_held) when_held(fd);
            continue;
        }
        if (wait == Wait::No) {
            ::close(fd);
            return Attempt::Done;
        }
        if (!logged) {
            KLOG(Warn, notices::kLockWait, {{notices::kLockHolderField, describe_lock_holder(fd)}});
            logged = true;
        }
        waited_ = true;
        int pause = kRetryMilliseconds;
        if (context.lock_timeout) {
            const auto left = *context.lock_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - wait_began_);
            if (left.count() <= 0) {
                ::close(fd);
                interrupted_ = timed_out_ = true;
                wait_text_seconds_ = context.lock_timeout->count() / 1000.0;
                return Attempt::Done;
            }
            pause = static_cast<int>(std::min<long long>(pause, left.count()));
        }
        pollfd wake{stop_wake_fd(), POLLIN, 0};
        if (::poll(&wake, 1, pause) > 0) drain_stop_wake_fd();
        if (!may_start_run()) {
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

std::string InstallRootLock::wait_text() const {
    if (!timed_out_) return kInterruptedText;
    std::ostringstream text;
    text << "gave up waiting for another package-manager run after " << wait_text_seconds_ << " s";
    return text.str();
}

InstallRootLock::~InstallRootLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrine
