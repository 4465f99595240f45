/*
 * Runs a program to its end and collects its output and how it ended. run_process refuses NUL
 * bytes, makes two pipes, spawns the child, drains both pipes and only then reaps it; waiting
 * first could hang, because a child blocks once a pipe is full. Failures on the way are reported
 * in the outcome's error text. The last two functions turn an outcome or a program's output into
 * short messages.
 */
#include "lib/process.h"

#include "lib/stop_signals.h"
#include "base/program_lookup.h"
#include "base/text.h"
#include "logging/logger.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrine {
namespace {

// Owns both ends and closes what is still open when it goes. A closed end becomes -1, so closing
// twice is harmless. Close-on-exec keeps the original descriptors out of the started program,
// which gets only the copies made for it.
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

/// Reads both pipes until both reach end of input. The first stop signal
/// seen while the child runs is logged at once; a second ends the wait: the
/// child gets SIGTERM (once), and whatever it still writes is read as usual.
void drain(pid_t child, const std::string& program, Pipe& out_pipe, std::string& out, Pipe& err_pipe, std::string& err) {
    char buf[65536];
    pollfd fds[3] = {{out_pipe.read_end(), POLLIN, 0}, {err_pipe.read_end(), POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // Counts the two output pipes only; the wake descriptor does not keep the loop going.
    int open_count = 2;
    bool terminated = false;
    bool announced = false;
    while (open_count > 0) {
        const int ready = ::poll(fds, 3, -1);
        // The stop checks come before the error check, because a signal can end poll with EINTR
        // and the continue below would pass them by. If two requests have already arrived, this
        // notice is skipped and the child is ended directly.
        if (!announced && stop_requests() == 1) {
            KLOG(Warn, "Stop requested: waiting for the running child to finish; a second signal ends it",
                 {{"pid", static_cast<std::uint64_t>(child)}, {"program", program}});
            announced = true;
        }
        if (!terminated && stop_requests() >= 2) {
            ::kill(child, SIGTERM);
            terminated = true;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A wake descriptor left readable would make each following poll return at once.
        if (fds[2].fd >= 0 && fds[2].revents != 0) drain_stop_wake_fd();
        for (int k = 0; k < 2; ++k) {
            // Tests for any event, not just POLLIN: a closed pipe may report only a hang-up, and
            // the read that follows then returns 0 and retires it.
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1;  // poll ignores negative descriptors
                --open_count;
            }
        }
    }
}

}  // namespace

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::string>& cwd, int inherit_fd) {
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

    // The pointers lead into `program` and `args`, which must stay unchanged until the spawn. The
    // first entry keeps the name as given, even when the lookup below finds a full path.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies at 1 and 2 do not inherit close-on-exec, so they survive into the program while
    // the originals close.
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
    // Without these flags the signal set and mask stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // A name holding "/" is used as it is; any other is looked up in the
    // absolute PATH entries only, here rather than after the child's chdir.
    std::string executable = program;
    int rc = program.find('/') == std::string::npos ? find_in_path(program, executable) : 0;
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so one `rc` serves both the
    // lookup and the spawn.
    if (rc == 0) rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        outcome.error = os_error_text(rc);
        return outcome;
    }

    // The service's own write ends must go before draining: while one is open, the pipes never
    // reach end of input and drain would not return.
    out_pipe.close_write();
    err_pipe.close_write();
    drain(pid, program, out_pipe, outcome.out, err_pipe, outcome.err);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            outcome.error = os_error_text(errno);
            return outcome;
        }
    }
    // waitpid without options reports only children that have ended, so a child not killed by a
    // signal has exited.
    if (WIFSIGNALED(status)) {
        outcome.kind = ProcessOutcome::Kind::Signaled;
        outcome.code = WTERMSIG(status);
    } else {
        outcome.kind = ProcessOutcome::Kind::Exited;
        outcome.code = WEXITSTATUS(status);
    }
    return outcome;
}

std::string describe_run(const std::string& what, const ProcessOutcome& run) {
    switch (run.kind) {
        case ProcessOutcome::Kind::NotStarted: return what + " could not be started: " + run.error;
        case ProcessOutcome::Kind::Signaled: return what + " was killed by signal " + std::to_string(run.code);
        case ProcessOutcome::Kind::Exited: break;
    }
    return what + " exited with status " + std::to_string(run.code);
}

// Gives the first line that starts with "error:", without its line ending: "note\r\nerror: x\r\n"
// gives "error: x". The last line needs no newline, and text without such a line gives an empty
// string.
std::string first_error_line(std::string_view text) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("error:")) return std::string(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return {};
}

}  // namespace kestrine
