// Other processes, as /proc shows them: who a process is in a way that
// outlives it, which processes hold a file, and ending processes that are not
// the service's children.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrine {

/// What /proc/PID/stat says of a process.
struct ProcStat {
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    unsigned long long start = 0;  ///< clock ticks after boot

    /// Neither a zombie nor dead: a zombie only waits to be reaped.
    bool live() const { return state != 'Z' && state != 'X'; }
};
std::optional<ProcStat> read_proc_stat(long pid);

/// Calls `each` with the number of every process /proc lists, this one
/// included; one may have ended by the time `each` looks at it.
void each_process(const std::function<void(long)>& each);

/// A descriptor that names the process `pid` and becomes readable when it
/// exits, or -1 where the kernel has none (callers fall back to the number).
int open_pidfd(long pid);

/// A small file of /proc, read whole; empty when it cannot be.
std::string read_proc_file(const std::string& path);

/// A process named so that the name cannot come to mean another: a number
/// alone is given out again (in a container often at once), so the boot and
/// the start time go with it.
struct ProcessIdentity {
    long pid = 0;
    unsigned long long start = 0;
    std::string boot;
};

/// The identity of the live process `pid` now.
std::optional<ProcessIdentity> identify_process(long pid);
/// Whether the process that `who` names still runs (a zombie does not).
bool is_running(const ProcessIdentity& who);
/// This boot's identifier, read once.
const std::string& boot_id();

/// Live processes other than this one that have the file (device, inode)
/// open.
std::vector<long> processes_with_open(dev_t device, ino_t inode);

/// Live processes other than this one that hold the flock() on the file
/// (device, inode) through a descriptor they have open (/proc/PID/fdinfo
/// shows it); one that only waits for it is not among them. A process that
/// took the lock and then died leaves it with whoever inherited the
/// descriptor: those are the ones named.
std::vector<long> processes_holding_flock(dev_t device, ino_t inode);

/// Live processes of the process group `pgid`.
std::vector<long> group_members(long pgid);

/// Ends `pids`: SIGTERM, then SIGKILL to those still there after `grace`,
/// each through a pidfd opened before the process was confirmed to be the
/// one listed (and not a later holder of its number); waits until they are
/// gone, at most `grace` more. Once `hurry` says so, those still there are
/// sent SIGKILL at once and not waited for. Returns how many were
/// signalled.
std::size_t end_processes(const std::vector<long>& pids, std::chrono::milliseconds grace = std::chrono::seconds(5),
                          const std::function<bool()>& hurry = {});

}  // namespace kestrine
