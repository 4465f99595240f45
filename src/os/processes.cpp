/*
 * Looks at other processes through /proc, afresh on each call; only the boot identifier is kept.
 * Identities, group listing and the ending of processes all go through read_proc_stat and tell
 * processes apart by its start time or drop zombies by its state. The two searches for holders of
 * a file share one scan of /proc/PID/fd and differ in the callback that accepts a descriptor. A
 * process may vanish between any two steps, so one whose entry cannot be read is passed over.
 */
#include "os/processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrine {

void each_process(const std::function<void(long)>& each) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (const dirent* entry = ::readdir(proc)) {
        // Process directories are named by number and no number starts with 0, so the first
        // character sets them apart from entries such as "self" or "meminfo".
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        each(std::atol(entry->d_name));
    }
    ::closedir(proc);
}

int open_pidfd(long pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    // An interrupted read is tried again with nothing appended; any other error ends the loop as
    // the end of the file does, and what was read so far is returned.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<ProcStat> read_proc_stat(long pid) {
    char path[64], stat[1024];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ..."; comm may hold anything but the last ")"
    // ends it.
    const char* close = std::strrchr(stat, ')');
    ProcStat st;
    // Scanning starts after the last ")": "42 (a) b) S 1 42 ..." gives state S, parent 1, group
    // 42. The sixteen starred fields that follow are skipped and not counted by sscanf, so 4 means
    // that all four values were set.
    if (!close || std::sscanf(close + 1,
                              " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                              &st.state, &st.ppid, &st.pgrp, &st.start) != 4) {
        return std::nullopt;
    }
    return st;
}

const std::string& boot_id() {
    // Initialised on first use, once even when several threads call; a failed read leaves an empty
    // string that is kept just as long.
    static const std::string id = [] {
        std::string text = read_proc_file("/proc/sys/kernel/random/boot_id");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

std::optional<ProcessIdentity> identify_process(long pid) {
    const auto st = read_proc_stat(pid);
    if (!st || !st->live()) return std::nullopt;
    return ProcessIdentity{pid, st->start, boot_id()};
}

bool is_running(const ProcessIdentity& who) {
    // Start times count from boot, so the same pid and start could turn up after a restart; a
    // differing boot identifier settles it before /proc is read.
    if (who.pid <= 0 || who.boot != boot_id()) return false;
    const auto st = read_proc_stat(who.pid);
    return st && st->live() && st->start == who.start;
}

namespace {

/// Each live process other than this one with a descriptor open on the file
/// (device, inode): each(pid, fd name).
template <typename Each>
void each_open(dev_t device, ino_t inode, Each each) {
    const long self = ::getpid();
    each_process([&](long pid) {
        if (pid == self) return;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) return;
        while (const dirent* fd = ::readdir(dir)) {
            struct stat st;
            // stat follows the /proc link to the open file itself, so a file renamed or deleted
            // since is still matched. A true result from the callback ends the scan of this
            // process, which keeps its pid from being listed twice.
            if (fd->d_name[0] != '.' && ::stat((fds + "/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == device &&
                st.st_ino == inode && each(pid, fd->d_name)) {
                break;
            }
        }
        ::closedir(dir);
    });
}

}  // namespace

std::vector<long> processes_with_open(dev_t device, ino_t inode) {
    std::vector<long> found;
    each_open(device, inode, [&](long pid, const char*) {
        found.push_back(pid);
        return true;
    });
    return found;
}

std::vector<long> processes_holding_flock(dev_t device, ino_t inode) {
    std::vector<long> found;
    each_open(device, inode, [&](long pid, const char* fd) {
        // "lock:\t1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a
        // waiter's line has "->" before FLOCK.
        const std::string info = read_proc_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
        for (std::size_t at = info.find("lock:"); at != std::string::npos; at = info.find("lock:", at + 5)) {
            const std::size_t end = info.find('\n', at);
            const std::string line = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find("FLOCK") != std::string::npos && line.find("->") == std::string::npos) {
                found.push_back(pid);
                return true;
            }
        }
        // Goes on to the next descriptor: a process may have the file open several times and hold
        // the lock through just one of them.
        return false;
    });
    return found;
}

std::vector<long> group_members(long pgid) {
    std::vector<long> found;
    // Signal 0 only tests whether the group exists, and EPERM means it does but may not be
    // signalled. For an absent group the walk through /proc is saved.
    if (pgid <= 0 || (::kill(static_cast<pid_t>(-pgid), 0) != 0 && errno != EPERM)) return found;
    each_process([&](long pid) {
        const auto st = read_proc_stat(pid);
        if (st && st->live() && st->pgrp == pgid) found.push_back(pid);
    });
    return found;
}

std::size_t end_processes(const std::vector<long>& pids, std::chrono::milliseconds grace,
                          const std::function<bool()>& hurry) {
    struct Target {
        int pidfd;
        long pid;
    };
    std::vector<Target> targets;
    for (const long pid : pids) {
        const auto before = read_proc_stat(pid);
        if (!before || !before->live()) continue;
        const int pidfd = open_pidfd(pid);
        // Opened first, then confirmed: the descriptor names the process
        // that was looked at, or one that came after it and is refused.
        const auto again = read_proc_stat(pid);
        if (!again || again->start != before->start) {
            if (pidfd >= 0) ::close(pidfd);
            continue;
        }
        targets.push_back({pidfd, pid});
    }
    const auto send = [&](int signo) {
        for (const Target& t : targets) {
            if (t.pidfd >= 0) ::syscall(SYS_pidfd_send_signal, t.pidfd, signo, nullptr, 0);
            else ::kill(static_cast<pid_t>(t.pid), signo);
        }
    };
    // Waits until every target is gone or `limit` passed; true when all are,
    // or when there is no more time to wait for them.
    const auto wait_gone = [&](std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool all = true;
            for (const Target& t : targets) {
                if (t.pidfd >= 0) {
                    pollfd p{t.pidfd, POLLIN, 0};
                    if (::poll(&p, 1, 0) == 0) all = false;
                } else if (const auto st = read_proc_stat(t.pid); st && st->live()) {
                    all = false;
                }
            }
            if (all) return true;
            // Returns true although some may still be there, so that the code below neither sends
            // SIGKILL again nor waits.
            if (hurry && hurry()) {
                send(SIGKILL);
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            ::usleep(20'000);
        }
    };
    if (!targets.empty()) {
        send(SIGTERM);
        // Each round may use the full grace: with 5 s, about 10 s can pass before the return.
        if (!wait_gone(grace)) {
            send(SIGKILL);
            wait_gone(grace);
        }
    }
    for (const Target& t : targets) {
        if (t.pidfd >= 0) ::close(t.pidfd);
    }
    return targets.size();
}

}  // namespace kestrine
