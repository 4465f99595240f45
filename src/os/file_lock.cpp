#include "os/file_lock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrine {
namespace {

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

}  // namespace

std::string describe_lock_holder(int fd) {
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

}  // namespace kestrine
