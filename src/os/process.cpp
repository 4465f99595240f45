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
#include <memory>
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
    /// Hands the read end over to the caller, who closes it.
    int release_read() {
        const int fd = fds_[0];
        fds_[0] = -1;
        return fd;
    }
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

template <typename Each>
void scan_processes(Each each) {
    each_process([&](long pid) {
        if (const auto st = read_proc_stat(pid)) each(static_cast<pid_t>(pid), *st);
    });
}

/// What the service's children were before a go of runs began: none of
/// them is any run's. Kept for the whole go (one run, or several at once).
class EarlierChildren {
public:
    /// Notes the service's children now, before the first child of the go
    /// starts (/proc is read only when there are any).
    EarlierChildren() {
        if (!has_children()) return;
        // Zombies are not kept: those of earlier runs are reaped with this go.
        scan_processes([&](pid_t pid, const ProcStat& st) {
            if (st.ppid == ::getpid() && st.live()) pids_.push_back(pid);
        });
    }
    bool contains(pid_t pid) const { return std::find(pids_.begin(), pids_.end(), pid) != pids_.end(); }

private:
    std::vector<pid_t> pids_;
};

/// The processes of a run: the child's process group and, when `orphans`,
/// the orphans handed to the service (a subreaper) after leaving that group
/// with setsid, that is children of the service that were not its children
/// before the go began. With several runs at once an orphan cannot be told
/// to be one run's rather than another's, so each run is its group alone and
/// the orphans of all are one set of their own (no group), ended when the
/// last run is over.
class RunMembers {
public:
    RunMembers(const EarlierChildren& earlier, pid_t pgid, bool orphans)
        : earlier_(earlier), pgid_(pgid), orphans_(orphans), group_gone_(pgid == 0) {}

    /// The child, the group's leader, has been reaped: its number may now be
    /// given to another process.
    void leader_reaped() { leader_reaped_ = true; }

    /// How many live processes the run has; /proc is only read when the
    /// group or a child of the service is there to be found.
    std::uint64_t live() {
        const bool group = group_may_be_ours();
        if (!group && (!orphans_ || !has_children())) return 0;
        std::uint64_t count = 0;
        scan_processes([&](pid_t pid, const ProcStat& st) { count += of_the_run(pid, st); });
        // A member that forked just before it died can leave its group to a
        // process this reading of /proc came too early to list. While the
        // kernel still finds someone in the group (a number that leads a
        // group is never given to another process), /proc is read again; a
        // group of zombies alone stays at none.
        for (int again = 0; count == 0 && again < 3 && group_may_be_ours(); ++again) {
            scan_processes([&](pid_t pid, const ProcStat& st) { count += of_the_run(pid, st); });
        }
        return count;
    }

    /// Sends `signo` to every live process of the run, each through a pidfd
    /// opened before its membership is confirmed: a number that was given
    /// to an unrelated process meanwhile is never signalled. With
    /// `only_new`, processes already sent a signal this way are skipped.
    void signal(int signo, bool only_new = false) {
        group_may_be_ours();
        scan_processes([&](pid_t pid, const ProcStat& st) {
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
        // And the group as a whole, which no fork escapes: what a member
        // forks as the signal comes is in it too.
        if (!only_new && group_may_be_ours()) ::kill(-pgid_, signo);
    }

    /// Reaps the run's processes that have ended and were handed to the
    /// service, never another run's child. A run that is its group alone
    /// reaps by the group's number, the child with them (its status is kept
    /// for the watch: leader_status); otherwise /proc is read, and the child
    /// is left to the watch.
    void reap() {
        if (!orphans_) {
            // Only this thread starts children, so a number seen to be the
            // group's still is while its members are reaped.
            if (!group_may_be_ours()) return;
            int status = 0;
            pid_t got;
            while ((got = ::waitpid(-pgid_, &status, WNOHANG)) > 0 || (got < 0 && errno == EINTR)) {
                if (got == pgid_) {
                    leader_status_ = status;
                    leader_reaped_ = true;
                }
            }
            return;
        }
        if (!has_children()) return;
        scan_processes([&](pid_t pid, const ProcStat& st) {
            if (st.ppid == ::getpid() && st.state == 'Z' && pid != pgid_ && !earlier_.contains(pid)) ::waitpid(pid, nullptr, WNOHANG);
        });
    }

    /// The child's wait status, when reap() reaped it.
    std::optional<int> leader_status() const { return leader_status_; }

private:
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
        return st.live() && ((!group_gone_ && st.pgrp == pgid_) || (orphans_ && st.ppid == ::getpid() && !earlier_.contains(pid)));
    }

    const EarlierChildren& earlier_;
    pid_t pgid_;
    bool orphans_;
    bool leader_reaped_ = false;
    bool group_gone_;
    std::optional<int> leader_status_;
    std::vector<pid_t> signalled_;
};

/// Ending what is left of a run: SIGTERM to everything of it, and to what
/// appears during the grace period (a group that keeps forking, an orphan
/// handed over when its parent died); after it SIGKILL to every process of
/// the run on each round until none is left, or until what is left is
/// given up on as unkillable (asleep in the kernel).
class Ending {
public:
    enum class Round { Done, Going, GaveUp };

    void begin(RunMembers& members, Clock::time_point now) {
        members.signal(SIGTERM);
        kill_at_ = now + kKillGrace;
    }
    /// The grace period ended on this round (once).
    bool grace_ended(Clock::time_point now) {
        if (!kill_at_ || now < *kill_at_) return false;
        kill_at_.reset();
        persist_until_ = now + kKillPersist;
        return true;
    }
    /// One round; `live` gets how many processes of the run are left.
    Round round(RunMembers& members, Clock::time_point now, std::uint64_t& live) {
        grace_ended(now);
        members.reap();
        live = members.live();
        if (live == 0) return Round::Done;
        if (kill_at_) {
            members.signal(SIGTERM, true);
            return Round::Going;
        }
        if (now >= persist_until_) return Round::GaveUp;
        members.signal(SIGKILL);
        return Round::Going;
    }
    std::optional<Clock::time_point> kill_at() const { return kill_at_; }

private:
    std::optional<Clock::time_point> kill_at_;
    Clock::time_point persist_until_ = Clock::time_point::max();
};

/// Drains a child's two pipes and sees its process group to the end. Driven
/// from outside, so that one poll watches several children: before each
/// poll over() (is the watch done?), wake_at() and fill(); after it
/// after_poll(); once over, finish().
class ChildWatch {
public:
    ChildWatch(pid_t child, RunMembers members, std::string program, int out_fd, int err_fd, std::size_t out_limit,
               std::optional<Clock::time_point> deadline)
        : child_(child), members_(std::move(members)), program_(std::move(program)), out_fd_(out_fd), err_fd_(err_fd),
          pidfd_(open_pidfd(child)), out_(std::max(out_limit, kChildOutputHead)), deadline_(deadline) {
        fds_[0] = out_fd;
        fds_[1] = err_fd;
        fds_[2] = pidfd_;
    }
    ~ChildWatch() {
        for (const int fd : {out_fd_, err_fd_, pidfd_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    pid_t pid() const { return child_; }
    const std::string& program() const { return program_; }

    /// Whether the watch is over: the child reaped and its group gone (or
    /// given up on), or waiting for it failed.
    bool over(Clock::time_point now) {
        if (over_) return true;
        if (!reaped_ && (pidfd_ < 0 || members_.leader_status())) try_reap(WNOHANG);
        if (reaped_ && !ending_ && (open_pipes_ == 0 || now >= read_until_)) {
            const std::uint64_t live = members_.live();
            if (live == 0) return over_ = true;
            end_group("Ending what the child left running", now, live);
        }
        if (ending_ && !keep_ending(now)) return over_ = true;
        return over_ = wait_error_ != 0;
    }

    /// Gives up watching (the poll itself failed): what is left is reaped
    /// by finish().
    void abandon() { over_ = true; }

    /// The watch's descriptors for the next poll: its two pipes and its
    /// pidfd, -1 for those no longer watched.
    void fill(pollfd* into) const {
        for (int k = 0; k < 3; ++k) into[k] = {fds_[k], POLLIN, 0};
    }

    /// When the watch must look again without anything to read.
    std::optional<Clock::time_point> wake_at(Clock::time_point now) const {
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (reaped_ && !ending_) consider(read_until_);
        if (end_.kill_at()) consider(*end_.kill_at());
        if (ending_) consider(std::min(now + kGroupPoll, end_.kill_at() ? *end_.kill_at() : give_up_));
        if (!reaped_ && pidfd_ < 0) consider(now + kGroupPoll);
        if (deadline_ && !reaped_ && !ending_) consider(*deadline_);
        return next;
    }

    /// What the poll found for this watch (`from` as fill() left it, with
    /// its results); `buf` is room to read into.
    void after_poll(const pollfd* from, char* buf, std::size_t size) {
        if (!ending_ && !reaped_ && must_end_child()) end_group("Ending the child on a second stop signal", Clock::now(), members_.live());
        if (!ending_ && !reaped_ && deadline_ && Clock::now() >= *deadline_) {
            timed_out_ = true;
            end_group("Ending the child: it ran out of time", Clock::now(), members_.live());
        }
        if (fds_[2] >= 0 && from[2].revents != 0) try_reap(0);
        for (int k = 0; k < 2; ++k) {
            if (fds_[k] < 0 || from[k].revents == 0) continue;
            const ssize_t n = ::read(fds_[k], buf, size);
            const int read_error = n < 0 ? errno : 0;
            if (n > 0) {
                (k == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (read_error != EINTR && read_error != EAGAIN)) {
                fds_[k] = -1;
                --open_pipes_;
            }
        }
    }

    /// How the run ended, with everything it wrote.
    ProcessOutcome finish() {
        if (!reaped_ && !wait_error_) try_reap(0);
        members_.reap();
        ProcessOutcome outcome;
        outcome.timed_out = timed_out_;
        outcome.out = out_.take();
        outcome.err = err_.take();
        if (!reaped_) {
            // The child ran: whatever it changed is there, only its status is not.
            outcome.kind = ProcessOutcome::Kind::Lost;
            outcome.error = os_error_text(wait_error_ ? wait_error_ : ECHILD);
            return outcome;
        }
        if (WIFSIGNALED(status_)) {
            outcome.kind = ProcessOutcome::Kind::Signaled;
            outcome.code = WTERMSIG(status_);
        } else {
            outcome.kind = ProcessOutcome::Kind::Exited;
            outcome.code = WEXITSTATUS(status_);
        }
        return outcome;
    }

private:
    void try_reap(int flags) {
        int status = 0;
        pid_t got;
        if (const auto reaped = members_.leader_status()) {
            // Reaped with the rest of its group.
            got = child_;
            status = *reaped;
        } else {
            while ((got = ::waitpid(child_, &status, flags)) < 0 && errno == EINTR) {
            }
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
        fds_[2] = -1;
    }

    /// One round of ending the run. False once the watch is over: nothing
    /// of the run is left and its pipes are closed or drained, or what is
    /// left cannot be ended.
    bool keep_ending(Clock::time_point now) {
        // The grace ends whether or not anything is left: pipes held open
        // by no process of the run are read for one more second, no longer.
        if (end_.grace_ended(now)) give_up_ = now + kDrainAfterExit;
        std::uint64_t live = 0;
        switch (end_.round(members_, now, live)) {
            case Ending::Round::Done: return open_pipes_ > 0 && now < give_up_;
            case Ending::Round::Going: return true;
            case Ending::Round::GaveUp: break;
        }
        KLOG(Error, "Could not end everything the child left running",
             {{"pid", static_cast<std::uint64_t>(child_)}, {"program", program_}, {"processes", live}});
        return false;
    }

    /// SIGTERM to the whole group now, SIGKILL after the grace period.
    void end_group(const char* why, Clock::time_point now, std::uint64_t live) {
        KLOG(Warn, why, {{"pid", static_cast<std::uint64_t>(child_)}, {"program", program_}, {"processes", live}});
        end_.begin(members_, now);
        ending_ = true;
    }

    pid_t child_;
    RunMembers members_;
    std::string program_;
    int out_fd_, err_fd_;
    int pidfd_;  ///< -1 without pidfds: the child is then looked at on a short tick
    int fds_[3];  ///< what is still watched: out, err, pidfd (-1: no longer)
    BoundedCapture out_, err_;
    int open_pipes_ = 2;
    bool reaped_ = false;
    int status_ = 0;
    int wait_error_ = 0;
    bool over_ = false;
    Ending end_;
    bool ending_ = false;  ///< end_group was called
    Clock::time_point read_until_{};
    Clock::time_point give_up_ = Clock::time_point::max();
    std::optional<Clock::time_point> deadline_;
    bool timed_out_ = false;
};

/// A child started, with its watch, or the outcome of one that could not
/// start.
struct Started {
    std::unique_ptr<ChildWatch> watch;
    ProcessOutcome outcome;  ///< NotStarted, when there is no watch
};

/// Starts `command`: standard input from /dev/null, both outputs into
/// pipes, a process group of its own. `orphans`: whether orphans handed to
/// the service count as this run's (see RunMembers).
Started start_child(const ChildCommand& command, const EarlierChildren& earlier, bool orphans) {
    Started started;
    ProcessOutcome& outcome = started.outcome;
    const std::string& program = command.program;
    const std::optional<std::string>& cwd = command.cwd;
    bool nul = contains_nul(program) || (cwd && contains_nul(*cwd));
    for (const std::string& a : command.args) nul = nul || contains_nul(a);
    if (nul) {
        outcome.error = "nul byte found in provided data";
        return started;
    }

    Pipe out_pipe, err_pipe;
    if (!out_pipe.ok() || !err_pipe.ok()) {
        outcome.error = os_error_text(errno);
        return started;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    // Duplicating a descriptor onto itself clears its close-on-exec flag for
    // this child alone.
    if (command.inherit_fd >= 0) posix_spawn_file_actions_adddup2(&actions, command.inherit_fd, command.inherit_fd);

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
    if (rc == 0) rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        outcome.error = os_error_text(rc);
        return started;
    }

    out_pipe.close_write();
    err_pipe.close_write();
    if (command.on_started) command.on_started(pid);
    std::optional<Clock::time_point> deadline;
    if (command.time_limit) deadline = Clock::now() + *command.time_limit;
    started.watch = std::make_unique<ChildWatch>(pid, RunMembers(earlier, pid, orphans), program, out_pipe.release_read(),
                                                 err_pipe.release_read(), command.out_limit, deadline);
    return started;
}

ProcessOutcome stopped_outcome() {
    ProcessOutcome outcome;
    outcome.error = "the service is stopping";
    outcome.stopped = true;
    return outcome;
}

/// Ends the orphans that several runs at once handed to the service, once
/// the last of them is over, as a run's leftovers are ended.
void end_orphans(const EarlierChildren& earlier, const std::string& program) {
    RunMembers orphans(earlier, 0, true);
    std::uint64_t live = orphans.live();
    if (live == 0) return orphans.reap();
    KLOG(Warn, "Ending what the children left running", {{"program", program}, {"processes", live}});
    Ending ending;
    ending.begin(orphans, Clock::now());
    for (;;) {
        switch (ending.round(orphans, Clock::now(), live)) {
            case Ending::Round::Done: return;
            case Ending::Round::Going: break;
            case Ending::Round::GaveUp:
                KLOG(Error, "Could not end everything the children left running", {{"program", program}, {"processes", live}});
                return;
        }
        ::poll(nullptr, 0, static_cast<int>(kGroupPoll.count()));
    }
}

/// Runs `commands`, at most `at_once` at a time, all watched by one poll;
/// the outcomes in the order of `commands`. `alone`: one run, whose
/// orphans are its own, started whatever the stop signals say (its caller
/// decided); otherwise nothing new starts once a stop signal has arrived.
std::vector<ProcessOutcome> watch_runs(const std::vector<ChildCommand>& commands, std::size_t at_once, bool alone) {
    std::vector<ProcessOutcome> outcomes(commands.size());
    if (commands.empty()) return outcomes;
    at_once = std::max<std::size_t>(at_once, 1);
    // The service's children before the runs are not theirs.
    const EarlierChildren earlier;
    struct Slot {
        std::size_t index;
        std::unique_ptr<ChildWatch> watch;
    };
    std::vector<Slot> running;
    std::vector<pollfd> fds;
    std::vector<char> buf(65536);
    std::size_t next = 0;
    bool announced = false;
    for (;;) {
        while (running.size() < at_once && next < commands.size() && (alone || may_start_run())) {
            Started started = start_child(commands[next], earlier, alone);
            if (started.watch) {
                running.push_back({next, std::move(started.watch)});
            } else {
                outcomes[next] = std::move(started.outcome);
            }
            ++next;
        }
        if (running.empty()) {
            for (; next < commands.size(); ++next) outcomes[next] = stopped_outcome();
            break;
        }
        const Clock::time_point now = Clock::now();
        const std::size_t before = running.size();
        std::erase_if(running, [&](Slot& slot) {
            if (!slot.watch->over(now)) return false;
            outcomes[slot.index] = slot.watch->finish();
            return true;
        });
        if (running.size() != before) continue;

        fds.assign(1 + 3 * running.size(), pollfd{});
        fds[0] = {stop_wake_fd(), POLLIN, 0};
        std::optional<Clock::time_point> wake;
        for (std::size_t k = 0; k < running.size(); ++k) {
            running[k].watch->fill(&fds[1 + 3 * k]);
            if (const auto at = running[k].watch->wake_at(now)) wake = wake ? std::min(*wake, *at) : *at;
        }
        const int timeout = wake ? static_cast<int>(std::max(std::chrono::milliseconds(0),
                                                             std::chrono::ceil<std::chrono::milliseconds>(*wake - now)).count())
                                 : -1;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        const int poll_error = ready < 0 ? errno : 0;
        if (ready < 0) {
            for (pollfd& fd : fds) fd.revents = 0;
        }
        if (fds[0].fd >= 0 && fds[0].revents != 0) drain_stop_wake_fd();
        if (!announced && stopping() && !must_end_child()) {
            if (running.size() == 1) {
                KLOG(Warn, "Stop requested: waiting for the running child to finish; a second signal ends it",
                     {{"pid", static_cast<std::uint64_t>(running[0].watch->pid())}, {"program", running[0].watch->program()}});
            } else {
                KLOG(Warn, "Stop requested: waiting for the running children to finish; a second signal ends them",
                     {{"children", static_cast<std::uint64_t>(running.size())}, {"program", running[0].watch->program()}});
            }
            announced = true;
        }
        for (std::size_t k = 0; k < running.size(); ++k) running[k].watch->after_poll(&fds[1 + 3 * k], buf.data(), buf.size());
        if (ready < 0 && poll_error != EINTR) {
            for (Slot& slot : running) slot.watch->abandon();
        }
    }
    if (!alone) end_orphans(earlier, commands.front().program);
    return outcomes;
}

class SpawningRunner final : public ChildRunner {
public:
    ProcessOutcome run(const ChildCommand& command) override { return watch_runs({command}, 1, true).front(); }
    std::vector<ProcessOutcome> run_all(const std::vector<ChildCommand>& commands, std::size_t at_once) override {
        return run_processes(commands, at_once);
    }
};

}  // namespace

void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::string>& cwd, int inherit_fd, std::size_t out_limit,
                           const std::function<void(long)>& on_started,
                           std::optional<std::chrono::milliseconds> time_limit) {
    return watch_runs({ChildCommand{program, args, cwd, inherit_fd, out_limit, on_started, time_limit}}, 1, true).front();
}

std::vector<ProcessOutcome> run_processes(const std::vector<ChildCommand>& commands, std::size_t at_once) {
    if (at_once > 1) return watch_runs(commands, at_once, false);
    // One at a time: each run is on its own, orphans included.
    std::vector<ProcessOutcome> outcomes;
    outcomes.reserve(commands.size());
    for (const ChildCommand& command : commands) {
        outcomes.push_back(may_start_run() ? watch_runs({command}, 1, true).front() : stopped_outcome());
    }
    return outcomes;
}

std::vector<ProcessOutcome> ChildRunner::run_all(const std::vector<ChildCommand>& commands, std::size_t) {
    std::vector<ProcessOutcome> outcomes;
    outcomes.reserve(commands.size());
    for (const ChildCommand& command : commands) outcomes.push_back(may_start_run() ? run(command) : stopped_outcome());
    return outcomes;
}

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
