/*
 * Runs the service as a child joined by three pipes and trades one request for one answer line at
 * a time. call() writes the request, then loops over poll() until pending_ holds a whole line,
 * meanwhile draining the log, passing on stop signals and reporting progress. The signal handler
 * only counts and writes a byte to g_wake, which makes poll() return. Until
 * install_interrupt_handlers() has run, interrupts() stays 0 and poll() ignores the -1 in g_wake.
 * The destructor asks for shutdown, reads the log to its end and reaps the child.
 */
#include "cli/service_process.h"

#include "base/program_lookup.h"
#include "base/text.h"
#include "protocol/client.h"
#include "base/notices.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrine::cli {
namespace {

// A pipe may take only part of the text, so the rest is offered again until none is left. After
// false, some of it may already have been sent.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::atomic<int> g_interrupts{0};
// Read end polled by call(), write end used by the handler; -1 means no handlers are installed.
int g_wake[2] = {-1, -1};

void on_interrupt(int) {
    // The interrupted code may be about to test errno, which write() can change.
    const int saved = errno;
    g_interrupts.fetch_add(1);
    const char byte = 1;
    // The pipe does not block: when it is full the byte is dropped, but the bytes already in it
    // wake poll() and the count is in g_interrupts.
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
    errno = saved;
}

/// The text without ANSI escape sequences (the service colours its log).
std::string strip_ansi(std::string_view text) {
    std::string plain;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\x1b' && k + 1 < text.size() && text[k + 1] == '[') {
            // "\x1b[32mok\x1b[0m" gives "ok": k stops on the final letter and the loop's own step
            // passes it. A sequence without an end swallows the rest of the text.
            k += 2;
            while (k < text.size() && !(text[k] >= '@' && text[k] <= '~')) ++k;
            continue;
        }
        plain.push_back(text[k]);
    }
    return plain;
}

}  // namespace

void install_interrupt_handlers() {
    // The pipe comes first because the handler writes to it. If it cannot be made, the signals
    // keep their former effect; a second call changes nothing.
    if (g_wake[0] >= 0 || ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    // No SA_RESTART is set, so a signal can end a blocking call with EINTR; the loops here test
    // for it.
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

int interrupts() { return g_interrupts.load(); }

std::string find_service(const std::optional<std::string>& override_path) {
    if (override_path) return *override_path;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        // readlink() adds no terminating zero, so its count gives the length.
        std::string beside(self, static_cast<std::size_t>(n));
        beside = beside.substr(0, beside.find_last_of('/') + 1) + "kestrine-core";
        if (is_executable_file(beside)) return beside;
    }
    std::string on_path;
    return find_in_path("kestrine-core", on_path) == 0 ? on_path : "kestrine-core";
}

ServiceProcess::ServiceProcess(const std::string& program, bool log_colour) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        start_error_ = os_error_text(errno);
        return;
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("NO_COLOR=")) env_strings.emplace_back(*e);
    }
    // The service colours its log unless NO_COLOR is set; the operator's
    // --color decides for the lines passed on.
    if (!log_colour) env_strings.emplace_back("NO_COLOR=1");
    // Without a filter of the operator's, warnings are read for the one that
    // says the service waits for the lock, and not shown.
    pass_log_ = std::getenv("KESTRINE_LOG") != nullptr;
    if (!pass_log_) env_strings.emplace_back("KESTRINE_LOG=warn");
    std::vector<char*> envp;
    // envp points into env_strings: adding a string after this could move them and leave the
    // pointers dangling.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the child does not
    // keep the write end of its own input and can see it close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so these are set back to their defaults for the
    // child.
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::string program_copy = program;
    char* argv[] = {program_copy.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed here, the service's exit shows up as end of file on
    // from_service_ and log_.
    to_service_ = in[1];
    from_service_ = out[0];
    log_ = err[0];
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno. A pid_ of -1 is what call() and
        // the destructor test for.
        pid_ = -1;
        start_error_ = program + ": " + os_error_text(rc);
    }
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        // The result does not matter: if the service is already gone, the steps below meet end of
        // file and reap it.
        write_all(to_service_, protocol::request_line("shutdown", "shutdown"));
        ::close(to_service_);
        // Its log is read to the end while it stops, so that it never waits
        // on a full pipe.
        while (log_ >= 0) {
            pollfd p{log_, POLLIN, 0};
            // read_log() sets log_ to -1 at end of file, which ends this loop.
            if (::poll(&p, 1, -1) > 0 || errno != EINTR) read_log();
        }
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (to_service_ >= 0) {
        ::close(to_service_);
    }
    if (from_service_ >= 0) ::close(from_service_);
    if (log_ >= 0) ::close(log_);
}

// Makes one read, so it is called when poll() has reported the log; a line split between reads
// waits in log_pending_.
void ServiceProcess::read_log() {
    char buf[4096];
    const ssize_t n = ::read(log_, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(log_);
            // poll() skips a negative descriptor, so call() carries on without the log.
            log_ = -1;
        }
        return;
    }
    if (pass_log_) [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
    log_pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = log_pending_.find('\n')) != std::string::npos;) {
        const std::string line = strip_ansi(std::string_view(log_pending_).substr(0, nl));
        log_pending_.erase(0, nl + 1);
        if (line.find(notices::kLockWait) == std::string::npos) continue;
        const std::string field = std::string(notices::kLockHolderField) + "=";
        const std::size_t holder = line.find(field);
        // The holder is taken up to the end of the line, spaces included. waiting_ then stays set
        // until the next call() clears it.
        waiting_ = "waiting for another package-manager run" +
                   (holder == std::string::npos ? std::string() : " (holder " + line.substr(holder + field.size()) + ")");
    }
    // An unfinished line longer than 64 KiB is dropped, so that the buffer cannot grow without
    // end.
    if (log_pending_.size() > 65536) log_pending_.clear();
}

Reply ServiceProcess::call(const std::string& method, const std::optional<nlohmann::json>& params,
                           const std::function<void(const Progress&)>& tick) {
    if (pid_ <= 0) return start_error_;
    const std::string id = std::to_string(next_id_++);
    // A service that is gone fails the write (EPIPE) or the read: either way
    // it ended without answering.
    if (!write_all(to_service_, protocol::request_line(id, method, params))) {
        return std::string("the service ended without answering");
    }
    const auto started = std::chrono::steady_clock::now();
    waiting_.clear();
    for (;;) {
        // Looked at before poll(), which knows nothing of bytes already read; whatever follows the
        // line stays for the next turn.
        if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return std::visit([](auto&& v) -> Reply { return std::move(v); }, protocol::read_answer(line));
        }
        // Each stop signal of ours becomes one of the service's: the first
        // lets its package manager finish, the second ends it.
        while (signals_passed_ < interrupts()) {
            ::kill(pid_, SIGTERM);
            // Counted over the whole process, so a signal that came between two calls is passed on
            // in the next one.
            ++signals_passed_;
        }
        pollfd p[3] = {{from_service_, POLLIN, 0}, {log_, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        // With a tick, poll() gives up after 100 ms so that progress is reported; without one it
        // waits for an event.
        const int ready = ::poll(p, 3, tick ? 100 : -1);
        if (ready < 0 && errno != EINTR) return "waiting for the service failed: " + os_error_text(errno);
        if (tick) tick({std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), waiting_});
        if (ready <= 0) continue;
        if (p[2].revents != 0) {
            // Unread bytes would make every later poll() return at once.
            char drain[64];
            while (::read(g_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (p[1].revents != 0) read_log();
        if (p[0].revents == 0) continue;
        char buf[65536];
        const ssize_t n = ::read(from_service_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file: a partial line in pending_ is no answer.
        if (n <= 0) return std::string("the service ended without answering");
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace kestrine::cli
