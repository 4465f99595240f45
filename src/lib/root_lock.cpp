#include "lib/root_lock.h"

#include "lib/stop_signals.h"
#include "logging/logger.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrine {
namespace {

constexpr int kRetryMilliseconds = 100;

std::string describe_holder(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "unknown";
    const auto pid = flock_holder(st.st_dev, st.st_ino);
    if (!pid) return "unknown";
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(*pid) + "/comm"), comm);
    // A package manager left behind by a killed service holds the lock under
    // that service's pid.
    return "pid " + std::to_string(*pid) + (comm.empty() ? " (no longer running; its child holds the lock)" : " (" + comm + ")");
}

}  // namespace

std::optional<long> flock_holder(unsigned long device, unsigned long inode) {
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a
    // waiter's own line starts "1: -> FLOCK".
    std::ifstream locks("/proc/locks");
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(device), minor(device), inode);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        if (kind != "FLOCK") continue;
        fields >> mode >> access >> pid >> where;
        if (where == id) {
            try {
                return std::stol(pid);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

InstallRootLock::InstallRootLock(const Context& context) {
    const int fd = ::open(context.install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    bool logged = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) break;  // locking unsupported: go on unguarded
        if (!logged) {
            KLOG(Warn, "Waiting for another package-manager run on the install root to finish",
                 {{"holder", describe_holder(fd)}});
            logged = true;
        }
        pollfd wake{stop_wake_fd(), POLLIN, 0};
        if (::poll(&wake, 1, kRetryMilliseconds) > 0) drain_stop_wake_fd();
        if (stop_requests() >= 2) {
            ::close(fd);
            interrupted_ = true;
            return;
        }
    }
    fd_ = fd;
}

InstallRootLock::~InstallRootLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrine
