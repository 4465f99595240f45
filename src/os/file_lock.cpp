#include "os/file_lock.h"
#include "os/processes.h"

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

std::string describe_lock_holder(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "unknown";
    // /proc/locks names the process that took the lock, which may have died
    // (or be a zombie not yet reaped) and left it with a child it started:
    // then one that holds it through an inherited descriptor is named.
    const std::optional<long> took = flock_holder(st.st_dev, st.st_ino);
    const std::vector<long> holders = processes_holding_flock(st.st_dev, st.st_ino);
    long pid = 0;
    if (took && std::find(holders.begin(), holders.end(), *took) != holders.end()) pid = *took;
    else if (!holders.empty()) pid = holders.front();
    else if (const auto open = processes_with_open(st.st_dev, st.st_ino); !open.empty()) pid = open.front();
    if (pid == 0) return "unknown";
    std::string comm = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "pid " + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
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
