#include "service/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>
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

int FdOutput::write_line(std::string_view text) {
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
    iovec* iov = parts;
    int count = 2;
    while (count > 0) {
        ssize_t n = ::writev(fd_, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

ssize_t StringInput::read_some(char* buffer, std::size_t capacity) {
    const std::size_t n = std::min({capacity, chunk_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
}

int StringOutput::write_line(std::string_view text) {
    text_ += text;
    text_.push_back('\n');
    return 0;
}

}  // namespace kestrine::service
