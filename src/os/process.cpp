#include "os/process.h"
#include "os/processes.h"

#include "os/stop_signals.h"
#include "base/program_lookup.h"
#include "base/text.h"
#include "logging/logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrine {
namespace {

class Pipe {
public:
    Pipe() { ok_ = ::pipe2(fds_, O_CLOEXEC) == 0; }
    ~Pipe() {
        close_read();
        close_write();
    }
    bool ok() const { return ok_; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

using Clock = std::chrono::steady_clock;
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
constexpr auto kKillGrace = std::chrono::seconds(5);
/// How long SIGKILL is repeated at what is left of a run (what forked or
/// was handed to the service since the last round) before giving up on
/// processes that cannot die (asleep in the kernel).
constexpr auto kKillPersist = std::chrono::seconds(10);
constexpr auto kGroupPoll = std::chrono::milliseconds(50);

/// Whether the service has any child at all, reaped or not.
bool has_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

/// The processes of one run: the child's process group, and the orphans of
/// the run that were handed to the service (a subreaper) after leaving that
/// group with setsid, that is children of the service that were not its
/// children before the run began.
class RunMembers {
public:
    /// Notes the service's children now, before the run's child starts
    /// (/proc is read only when there are any).
    RunMembers() {
        if (!has_children()) return;
        // Zombies are not kept: those of earlier runs are reaped with this one.
        scan([&](pid_t pid, const ProcStat& st) {
            if (st.ppid == ::getpid() && st.live()) earlier_.push_back(pid);
        });
    }

    void started(pid_t child) { pgid_ = child; }
    /// The child, the group's leader, has been reaped: its number may now be
    /// given to another process.
    void leader_reaped() { leader_reaped_ = true; }

    /// How many live processes the run has; /proc is only read when the
    /// group or a child of the service is there to be found.
    std::uint64_t live() {
        const bool group = group_may_be_ours();
        if (!group && !has_children()) return 0;
        std::uint64_t count = 0;
        scan([&](pid_t pid, const ProcStat& st) { count += of_the_run(pid, st); });
        return count;
    }

    /// Sends `signo` to every live process of the run, each through a pidfd
    /// opened before its membership is confirmed: a number that was given
    /// to an unrelated process meanwhile is never signalled. With
    /// `only_new`, processes already sent a signal this way are skipped.
    void signal(int signo, bool only_new = false) {
        group_may_be_ours();
        scan([&](pid_t pid, const ProcStat& st) {
            if (!of_the_run(pid, st)) return;
            if (only_new && std::find(signalled_.begin(), signalled_.end(), pid) != signalled_.end()) return;
            signalled_.push_back(pid);
            const int pidfd = open_pidfd(pid);
            const auto again = read_proc_stat(pid);
            if (!again || !of_the_run(pid, *again)) {
                if (pidfd >= 0) ::close(pidfd);
                return;
            }
            // Without pidfds (an old kernel, a filter) the number just seen
            // to be the run's is signalled.
            if (pidfd < 0) {
                ::kill(pid, signo);
                return;
            }
            ::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0);
            ::close(pidfd);
        });
    }

    /// Reaps the run's orphans that have ended (never the child itself,
    /// whose status the watch reads).
    void reap() const {
        if (!has_children()) return;
        scan([&](pid_t pid, const ProcStat& st) {
            if (st.ppid == ::getpid() && st.state == 'Z' && pid != pgid_ && !earlier(pid)) ::waitpid(pid, nullptr, WNOHANG);
        });
    }

private:
    bool earlier(pid_t pid) const { return std::find(earlier_.begin(), earlier_.end(), pid) != earlier_.end(); }

    /// Whether processes of the group's number may still be the run's. Once
    /// the group was seen empty, or its number leads a process again after
    /// the leader was reaped, that number belongs to someone else: the run
    /// is then only what was handed to the service.
    bool group_may_be_ours() {
        if (group_gone_) return false;
        const bool any = ::kill(-pgid_, 0) == 0 || errno == EPERM;
        const bool reused = leader_reaped_ && (::kill(pgid_, 0) == 0 || errno == EPERM);
        group_gone_ = !any || reused;
        return !group_gone_;
    }

    /// Zombies wait only to be reaped and hold nothing.
    bool of_the_run(pid_t pid, const ProcStat& st) const {
        return st.live() && ((!group_gone_ && st.pgrp == pgid_) || (st.ppid == ::getpid() && !earlier(pid)));
    }

    template <typename Each>
    static void scan(Each each) {
        each_process([&](long pid) {
            if (const auto st = read_proc_stat(pid)) each(static_cast<pid_t>(pid), *st);
        });
    }

    pid_t pgid_ = 0;
    bool leader_reaped_ = false;
    bool group_gone_ = false;
    std::vector<pid_t> earlier_;
    std::vector<pid_t> signalled_;
};

/// Drains a child's two pipes and sees its process group to the end.
class ChildWatch {
public:
    ChildWatch(pid_t child, RunMembers& members, const std::string& program, int out_fd, int err_fd,
               BoundedCapture& out, BoundedCapture& err, std::optional<Clock::time_point> deadline)
        : child_(child), members_(members), program_(program), pidfd_(open_pidfd(child)), sinks_{&out, &err},
          deadline_(deadline) {
        fds_[0] = {out_fd, POLLIN, 0};
        fds_[1] = {err_fd, POLLIN, 0};
        fds_[2] = {stop_wake_fd(), POLLIN, 0};
        fds_[3] = {pidfd_, POLLIN, 0};
    }
    ~ChildWatch() {
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    /// Runs until the child is reaped and its group gone (or given up on);
    /// the child's wait status, or -1 with errno when it could not be
    /// waited for.
    int run() {
        for (;;) {
            if (!reaped_ && pidfd_ < 0) try_reap(WNOHANG);
            const Clock::time_point now = Clock::now();
            if (reaped_ && !ending_ && (open_pipes_ == 0 || now >= read_until_)) {
                const std::uint64_t live = members_.live();
                if (live == 0) break;
                end_group("Ending what the child left running", now, live);
            }
            if (ending_ && !keep_ending(now)) break;
            if (wait_error_ || !poll_once(now)) break;
        }
        if (!reaped_ && !wait_error_) try_reap(0);
        members_.reap();
        if (!reaped_) {
            errno = wait_error_ ? wait_error_ : errno;
            return -1;
        }
        return status_;
    }

    bool timed_out() const { return timed_out_; }

private:
    void try_reap(int flags) {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(child_, &status, flags)) < 0 && errno == EINTR) {
        }
        if (got < 0) {
            wait_error_ = errno;
            return;
        }
        if (got == 0) return;
        reaped_ = true;
        members_.leader_reaped();
        status_ = status;
        read_until_ = Clock::now() + kDrainAfterExit;
        if (pidfd_ >= 0) fds_[3].fd = -1;
    }

    /// One round of ending the run: what appeared since the last round (a
    /// group that keeps forking, an orphan handed over when its parent died)
    /// gets SIGTERM during the grace period, and after it every process of
    /// the run gets SIGKILL again on each round until none is left. False
    /// once the watch is over: nothing of the run is left and its pipes are
    /// closed or drained, or what is left cannot be ended.
    bool keep_ending(Clock::time_point now) {
        // The grace ends whether or not anything is left: pipes held open
        // by no process of the run are read for one more second, no longer.
        if (kill_at_ && now >= *kill_at_) {
            kill_at_.reset();
            give_up_ = now + kDrainAfterExit;
            persist_until_ = now + kKillPersist;
        }
        members_.reap();
        const std::uint64_t live = members_.live();
        if (live == 0) return open_pipes_ > 0 && now < give_up_;
        if (kill_at_) {
            members_.signal(SIGTERM, true);
            return true;
        }
        if (now >= persist_until_) {
            KLOG(Error, "Could not end everything the child left running",
                 {{"pid", static_cast<std::uint64_t>(child_)}, {"program", program_}, {"processes", live}});
            return false;
        }
        members_.signal(SIGKILL);
        return true;
    }

    /// SIGTERM to the whole group now, SIGKILL after the grace period.
    void end_group(const char* why, Clock::time_point now, std::uint64_t live) {
        KLOG(Warn, why, {{"pid", static_cast<std::uint64_t>(child_)}, {"program", program_}, {"processes", live}});
        members_.signal(SIGTERM);
        ending_ = true;
        kill_at_ = now + kKillGrace;
    }

    std::chrono::milliseconds timeout(Clock::time_point now) const {
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (reaped_ && !ending_) consider(read_until_);
        if (kill_at_) consider(*kill_at_);
        if (ending_) consider(std::min(now + kGroupPoll, kill_at_ ? *kill_at_ : give_up_));
        if (!reaped_ && pidfd_ < 0) consider(now + kGroupPoll);
        if (deadline_ && !reaped_ && !ending_) consider(*deadline_);
        if (!next) return std::chrono::milliseconds(-1);
        return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(*next - now));
    }

    bool poll_once(Clock::time_point now) {
        const int ready = ::poll(fds_, 4, static_cast<int>(timeout(now).count()));
        const int poll_error = ready < 0 ? errno : 0;
        if (!announced_ && stopping() && !must_end_child()) {
            KLOG(Warn, "Stop requested: waiting for the running child to finish; a second signal ends it",
                 {{"pid", static_cast<std::uint64_t>(child_)}, {"program", program_}});
            announced_ = true;
        }
        if (!ending_ && !reaped_ && must_end_child()) end_group("Ending the child on a second stop signal", Clock::now(), members_.live());
        if (!ending_ && !reaped_ && deadline_ && Clock::now() >= *deadline_) {
            timed_out_ = true;
            end_group("Ending the child: it ran out of time", Clock::now(), members_.live());
        }
        if (ready < 0) return poll_error == EINTR;
        if (fds_[2].fd >= 0 && fds_[2].revents != 0) drain_stop_wake_fd();
        if (fds_[3].fd >= 0 && fds_[3].revents != 0) try_reap(0);
        for (int k = 0; k < 2; ++k) {
            if (fds_[k].fd < 0 || fds_[k].revents == 0) continue;
            const ssize_t n = ::read(fds_[k].fd, buf_, sizeof buf_);
            const int read_error = n < 0 ? errno : 0;
            if (n > 0) {
                sinks_[k]->append(buf_, static_cast<std::size_t>(n));
            } else if (n == 0 || (read_error != EINTR && read_error != EAGAIN)) {
                fds_[k].fd = -1;  // poll ignores negative descriptors
                --open_pipes_;
            }
        }
        return true;
    }

    pid_t child_;
    RunMembers& members_;
    const std::string& program_;
    int pidfd_;  ///< -1 without pidfds: the child is then looked at on a short tick
    BoundedCapture* sinks_[2];
    pollfd fds_[4];
    int open_pipes_ = 2;
    bool reaped_ = false;
    int status_ = 0;
    int wait_error_ = 0;
    bool announced_ = false;
    bool ending_ = false;
    Clock::time_point read_until_{};
    Clock::time_point give_up_ = Clock::time_point::max();
    std::optional<Clock::time_point> kill_at_;
    Clock::time_point persist_until_ = Clock::time_point::max();
    std::optional<Clock::time_point> deadline_;
    bool timed_out_ = false;
    char buf_[65536];
};

}  // namespace

void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::string>& cwd, int inherit_fd, std::size_t out_limit,
                           const std::function<void(long)>& on_started,
                           std::optional<std::chrono::milliseconds> time_limit) {
    ProcessOutcome outcome;
    bool nul = contains_nul(program) || (cwd && contains_nul(*cwd));
    for (const std::string& a : args) nul = nul || contains_nul(a);
    if (nul) {
        outcome.error = "nul byte found in provided data";
        return outcome;
    }

    Pipe out_pipe, err_pipe;
    if (!out_pipe.ok() || !err_pipe.ok()) {
        outcome.error = os_error_text(errno);
        return outcome;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    // Duplicating a descriptor onto itself clears its close-on-exec flag for
    // this child alone.
    if (inherit_fd >= 0) posix_spawn_file_actions_adddup2(&actions, inherit_fd, inherit_fd);

    // The service ignores SIGPIPE; the child gets the default back, and an
    // empty signal mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    // A process group of its own: a terminal's Ctrl-C reaches the service,
    // which decides, not the child; and the group is what is ended when the
    // run is over.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    // A name holding "/" is used as it is; any other is looked up in the
    // absolute PATH entries only, here rather than after the child's chdir.
    std::string executable = program;
    int rc = program.find('/') == std::string::npos ? find_in_path(program, executable) : 0;
    pid_t pid = 0;
    // The service's children before the run are not the run's.
    RunMembers members;
    if (rc == 0) rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        outcome.error = os_error_text(rc);
        return outcome;
    }

    out_pipe.close_write();
    err_pipe.close_write();
    BoundedCapture out(std::max(out_limit, kChildOutputHead)), err;
    members.started(pid);
    if (on_started) on_started(pid);
    std::optional<Clock::time_point> deadline;
    if (time_limit) deadline = Clock::now() + *time_limit;
    ChildWatch watch(pid, members, program, out_pipe.read_end(), err_pipe.read_end(), out, err, deadline);
    const int status = watch.run();
    outcome.timed_out = watch.timed_out();
    outcome.out = out.take();
    outcome.err = err.take();
    if (status < 0) {
        // The child ran: whatever it changed is there, only its status is not.
        outcome.kind = ProcessOutcome::Kind::Lost;
        outcome.error = os_error_text(errno);
        return outcome;
    }
    if (WIFSIGNALED(status)) {
        outcome.kind = ProcessOutcome::Kind::Signaled;
        outcome.code = WTERMSIG(status);
    } else {
        outcome.kind = ProcessOutcome::Kind::Exited;
        outcome.code = WEXITSTATUS(status);
    }
    return outcome;
}

namespace {

class SpawningRunner final : public ChildRunner {
public:
    ProcessOutcome run(const ChildCommand& command) override {
        return run_process(command.program, command.args, command.cwd, command.inherit_fd, command.out_limit,
                           command.on_started, command.time_limit);
    }
};

}  // namespace

ChildRunner& spawning_runner() {
    static SpawningRunner runner;
    return runner;
}

BoundedCapture::BoundedCapture(std::size_t limit, std::size_t head)
    : head_limit_(std::min(head, limit)), tail_limit_(limit - std::min(head, limit)) {}

void BoundedCapture::append(const char* data, std::size_t size) {
    const std::size_t to_head = std::min(size, head_limit_ - head_.size());
    head_.append(data, to_head);
    data += to_head;
    size -= to_head;
    if (size == 0 || tail_limit_ == 0) {
        dropped_ += size;
        return;
    }
    if (tail_.size() < tail_limit_) {
        const std::size_t fits = std::min(size, tail_limit_ - tail_.size());
        tail_.append(data, fits);
        data += fits;
        size -= fits;
    }
    // The ring is full: each new byte pushes the oldest one out.
    if (size >= tail_limit_) {
        dropped_ += size - tail_limit_ ;
        data += size - tail_limit_;
        size = tail_limit_;
    }
    while (size > 0) {
        const std::size_t run = std::min(size, tail_limit_ - tail_pos_);
        tail_.replace(tail_pos_, run, data, run);
        dropped_ += run;
        data += run;
        size -= run;
        tail_pos_ = (tail_pos_ + run) % tail_limit_;
    }
}

std::string BoundedCapture::take() {
    std::string all = std::move(head_);
    if (dropped_ > 0) all += "\n[... " + std::to_string(dropped_) + " bytes left out ...]\n";
    all.append(tail_, tail_pos_, std::string::npos);
    all.append(tail_, 0, tail_pos_);
    return all;
}

namespace {

/// The first line of `text` that starts with "error:", or empty.
std::string first_error_line(std::string_view text) {
    for (const std::string_view line : lines_of(text)) {
        if (line.starts_with("error:")) return std::string(line);
    }
    return {};
}

}  // namespace

std::string describe_run(const std::string& what, const ProcessOutcome& run) {
    switch (run.kind) {
        case ProcessOutcome::Kind::NotStarted: return what + " could not be started: " + run.error;
        case ProcessOutcome::Kind::Signaled: return what + " was killed by signal " + std::to_string(run.code);
        case ProcessOutcome::Kind::Lost: return what + " ran, but how it ended is unknown: " + run.error;
        case ProcessOutcome::Kind::Exited: break;
    }
    return what + " exited with status " + std::to_string(run.code);
}

std::string describe_failed_run(const std::string& what, const ProcessOutcome& run) {
    std::string text = describe_run(what, run);
    const std::string error = first_error_line(decode_utf8_lossy(run.err));
    if (!error.empty()) text += ": " + error;
    return text;
}

}  // namespace kestrine
