#include "service/streams.h"

#include "os/stop_signals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace kestrine::service {

ssize_t FdInput::read_some(char* buffer, std::size_t capacity) {
    for (;;) {
        // Waiting for input also waits for a stop signal, which ends the
        // reading with EINTR; an unfinished line is not served.
        if (const int wake = stop_wake_fd(); wake >= 0) {
            if (stopping()) return -EINTR;
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                const int err = errno;
                if (err != EINTR) return -err;
                continue;
            }
            if (p[1].revents != 0) drain_stop_wake_fd();
            if (stopping()) return -EINTR;
            if (p[0].revents == 0) continue;
        }
        const ssize_t n = ::read(fd_, buffer, capacity);
        if (n >= 0) return n;
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // A non-blocking descriptor handed over by the parent: wait for it.
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (err != EINTR) return -err;
    }
}

int FdOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return err;
            // A non-blocking descriptor handed over by the parent, full for
            // now: wait until the reader makes room. A reader that is gone
            // shows as POLLERR, and the next write says so.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

ssize_t StringInput::read_some(char* buffer, std::size_t capacity) {
    const std::size_t n = std::min({capacity, chunk_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
}

int StringOutput::write(std::string_view bytes) {
    text_ += bytes;
    return 0;
}

}  // namespace kestrine::service
