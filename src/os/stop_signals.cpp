/*
 * Turns stop signals into a counter and a byte in a pipe, so that code blocked in poll() wakes and
 * reads the counter outside the handler.
 */
#include "os/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kestrine {
namespace {

std::atomic<int> g_requests{0};
std::atomic<int> g_last_signal{0};
int g_wake[2] = {-1, -1};

void on_stop_signal(int signo) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    g_last_signal.store(signo);
    g_requests.fetch_add(1);
    const char byte = 1;
    // The pipe does not block: when it is full the write fails at once, and the bytes already
    // there wake the reader.
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install_stop_handlers() {
    if (g_wake[0] >= 0) return;
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns and looks
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

int stop_requests() { return g_requests.load(); }

int last_stop_signal() { return g_last_signal.load(); }

int stop_wake_fd() { return g_wake[0]; }

void drain_stop_wake_fd() {
    char buf[64];
    while (g_wake[0] >= 0 && ::read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace kestrine
