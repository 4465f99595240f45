// Process entry: make the standard descriptors safe, set up logging, serve.
#include "root/install_root.h"
#include "change/start.h"
#include "os/process.h"
#include "os/stop_signals.h"
#include "base/text.h"
#include "logging/logger.h"
#include "service/event_loop.h"

#include <cerrno>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A closed standard descriptor would be taken by the next file we open, and
// our responses or logs would land in it; /dev/null takes its place instead.
void make_standard_descriptors_safe() {
    // One look at all three: poll() marks a closed descriptor POLLNVAL and
    // never waits with a zero timeout.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (poll(standard, 3, 0) < 0) {
        for (pollfd& p : standard) p.revents = fcntl(p.fd, F_GETFD) == -1 && errno == EBADF ? POLLNVAL : 0;
    }
    for (const pollfd& p : standard) {
        if (!(p.revents & POLLNVAL)) continue;
        if (open("/dev/null", O_RDWR) != p.fd) std::abort();
    }
}

// A descriptor the service inherited (from its supervisor, a shell, a
// terminal multiplexer) is no business of its children: every one above the
// standard three becomes close-on-exec, and children get only what
// run_process hands them.
void close_inherited_descriptors_on_exec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels without close_range: look up each open descriptor.
    rlimit limit{};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) {
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// The directory walk keeps one descriptor open per level it descends; the
// soft limit is raised to the hard one so deep trees are walked whole.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The service takes no arguments; these two answer a person at a shell,
// who would otherwise see it wait on its input.
bool answered_argument(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg == "--version" || arg == "-V") {
            std::printf("kestrine-core %s\n", KESTRINE_VERSION);
            return true;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("Usage: kestrine-core\n"
                        "Serves JSON-RPC 2.0 requests, one per line, on standard input and answers each with one line\n"
                        "on standard output, managing the @tavrin packages under /opt/kestrine with bun. It is started\n"
                        "by a supervising program (or by kestrine(1)); it stops on \"shutdown\", at end of input, or on\n"
                        "SIGTERM, SIGINT or SIGHUP.\n\n"
                        "Environment: KESTRINE_LOG (log filter, default error), NO_COLOR.\n"
                        "See kestrine-core(8) and /usr/share/doc/kestrine-core/protocol.md.gz.\n");
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrine;
    if (answered_argument(argc, argv)) return 0;
    make_standard_descriptors_safe();
    close_inherited_descriptors_on_exec();
    std::signal(SIGPIPE, SIG_IGN);
    // What the service and its package manager write is never writable by
    // group or others, whatever umask the service was started with: the
    // ownership check refuses a root that others can change, so a looser
    // umask would have the service refuse its own second change.
    const mode_t started_with = ::umask(022);
    if ((started_with | 022) != 022) ::umask(started_with | 022);
    install_stop_handlers();
    adopt_orphans();
    raise_open_file_limit();
    if (!logging::install(logging::config_from_environment())) {
        std::fputs("kestrine-core: could not install the logger\n", stderr);
        std::exit(1);
    }
    const Context context{std::string(kInstallRoot)};
    // A change that a crash cut short is finished or undone before any
    // request is read, when nothing else holds the install root.
    recover_at_start(context);
    service::FdInput in(STDIN_FILENO);
    service::FdOutput out(STDOUT_FILENO);
    if (const std::error_code error = service::run_event_loop(context, in, out)) {
        logging::write(logging::Level::Error, "Worker error: " + os_error_text(error.value()));
        std::exit(1);
    }
    return 0;
}
