// Process entry: make the standard descriptors safe, set up logging, serve.
#include "lib/install_root.h"
#include "lib/stop_signals.h"
#include "base/text.h"
#include "logging/logger.h"
#include "service/event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A closed standard descriptor would be taken by the next file we open, and
// our responses or logs would land in it; /dev/null takes its place instead.
void make_standard_descriptors_safe() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) != fd) std::abort();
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

}  // namespace

int main() {
    using namespace kestrine;
    make_standard_descriptors_safe();
    std::signal(SIGPIPE, SIG_IGN);
    install_stop_handlers();
    raise_open_file_limit();
    if (!logging::install(logging::config_from_environment())) {
        std::fputs("kestrine-core: could not install the logger\n", stderr);
        std::exit(1);
    }
    const Context context{std::string(kInstallRoot)};
    service::FdInput in(STDIN_FILENO);
    service::FdOutput out(STDOUT_FILENO);
    if (const std::error_code error = service::run_event_loop(context, in, out)) {
        logging::write(logging::Level::Error, "Worker error: " + os_error_text(error.value()));
        std::exit(1);
    }
    return 0;
}
