#include "service/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace kestrine::service {

ssize_t FdInput::read_some(char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, capacity);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor handed over by the parent: wait for it.
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (errno != EINTR) return -errno;
    }
}

int FdOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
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
