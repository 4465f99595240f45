#include "root/root_lock.h"

#include "base/notices.h"
#include "base/text.h"
#include "logging/logger.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/stop_signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrine {
namespace {

constexpr int kRetryMilliseconds = 100;
/// How often a run lock that is waited for, with the service lock held, is
/// looked at for what is left of a dead service's run.
constexpr std::chrono::seconds kOrphanLook{1};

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
    // Why the lock could not be made is what a user who may not write the
    // root learns (EACCES), not that there is no lock to open.
    int make_error = 0;
    if (::mkdirat(root_fd, kLockFileName, 0700) == 0) {
        const int marker = ::openat(root_fd, (std::string(kLockFileName) + "/" + kLockMarker).c_str(),
                                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (marker >= 0) ::close(marker);
    } else if (errno != EEXIST) {
        make_error = errno;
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
             {{"path", path}, {"error", os_error_text(make_error ? make_error : open_error)}});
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
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (context.lock_timeout) {
        deadline = wait_began_ + *context.lock_timeout;
        wait_text_seconds_ = context.lock_timeout->count() / 1000.0;
    }

    // The service lock: never handed to a child, so a service that dies
    // lets go of it at once. Only the service's user can enter the
    // directory; even so, nothing but a file of that user is the lock.
    int service = ::openat(fd, kServiceLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const int service_error = errno;
    struct stat service_st;
    if (service >= 0 && (::fstat(service, &service_st) != 0 || !S_ISREG(service_st.st_mode) || service_st.st_uid != ::geteuid())) {
        ::close(service);
        ::close(fd);
        error_ = "the install-root lock " + path + "/" + kServiceLockName + " is not a file of the service's user";
        return Attempt::Done;
    }
    const auto give_up = [&](Taken why) {
        // The run lock first: a service that gets the service lock next
        // must not find this one still holding the run lock.
        ::close(fd);
        if (service >= 0) ::close(service);
        busy_ = why == Taken::Busy;
        interrupted_ = why == Taken::TimedOut || why == Taken::Stopped;
        timed_out_ = why == Taken::TimedOut;
        return Attempt::Done;
    };
    if (service < 0) {
        // A read-only install root: no run can change it either. Without the
        // service lock no holder of the run lock is taken for an orphan.
        KLOG(Warn, "Could not create the install-root lock; going on without it",
             {{"path", path + "/" + kServiceLockName}, {"error", os_error_text(service_error)}});
    } else if (const Taken taken = take(service, path, wait == Wait::Yes, deadline, {}, std::nullopt); taken == Taken::Unguarded) {
        ::close(service);
        service = -1;
    } else if (taken != Taken::Held) {
        if (taken == Taken::Busy) holder_ = describe_lock_holder(service);
        return give_up(taken);
    }

    // With the service lock held, whoever holds the run lock is what is
    // left of a dead service's run.
    std::function<void()> end_orphans;
    if (service >= 0 && when_held) end_orphans = [&] { when_held(fd); };
    if (wait == Wait::Briefly && (!context.lock_timeout || *context.lock_timeout > kBriefWait)) {
        wait_text_seconds_ = static_cast<double>(kBriefWait.count());
    }
    const auto most = wait == Wait::Briefly ? std::optional(kBriefWait) : std::nullopt;
    if (const Taken taken = take(fd, path, true, deadline, end_orphans, most); taken != Taken::Held && taken != Taken::Unguarded) {
        return give_up(taken);
    }
    // What was waited on may no longer be the lock (moved aside or removed
    // meanwhile): then the lock is whatever the path names now.
    struct stat now;
    if (::fstatat(root_fd, kLockFileName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        if (service >= 0) ::close(service);
        return Attempt::Retry;
    }
    fd_ = fd;
    service_fd_ = service;
    return Attempt::Done;
}

InstallRootLock::Taken InstallRootLock::take(int fd, const std::string& path, bool may_wait,
                                             std::optional<std::chrono::steady_clock::time_point> deadline,
                                             const std::function<void()>& while_held,
                                             std::optional<std::chrono::milliseconds> most) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> next_look;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Taken::Held;
        const int lock_error = errno;
        if (lock_error != EWOULDBLOCK && lock_error != EINTR) {
            // A file system that cannot lock a directory (some network file
            // systems): the run goes on unguarded, and says so.
            KLOG(Warn, "Could not lock the install root; going on without it",
                 {{"path", path}, {"error", os_error_text(lock_error)}});
            return Taken::Unguarded;
        }
        const auto now = Clock::now();
        if (while_held && (!next_look || now >= *next_look)) {
            next_look = now + kOrphanLook;
            while_held();
            continue;
        }
        if (!may_wait) return Taken::Busy;
        // Counted from the first wait, not from the ending of what held it.
        if (most && (!deadline || now + *most < *deadline)) deadline = now + *most;
        most.reset();
        if (!logged_) {
            holder_ = describe_lock_holder(fd);
            KLOG(Warn, notices::kLockWait, {{notices::kLockHolderField, holder_}});
            logged_ = true;
        }
        waited_ = true;
        auto pause = std::chrono::milliseconds(kRetryMilliseconds);
        if (deadline) {
            if (now >= *deadline) return Taken::TimedOut;
            pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        pollfd wake{stop_wake_fd(), POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(pause.count())) > 0) drain_stop_wake_fd();
        if (!may_start_run()) return Taken::Stopped;
    }
}

std::string InstallRootLock::wait_text() const {
    if (!timed_out_) return kInterruptedText;
    // As a stream prints a double: at most six significant digits.
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", wait_text_seconds_);
    return std::string("gave up waiting for another package-manager run after ") + seconds + " s";
}

InstallRootLock::~InstallRootLock() {
    // The run lock first, as in lock_once.
    if (fd_ >= 0) ::close(fd_);
    if (service_fd_ >= 0) ::close(service_fd_);
}

}  // namespace kestrine
