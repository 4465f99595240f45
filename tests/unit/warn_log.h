// The service's warnings as a test sees them.
#pragma once

#include "logging/logger.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kestrine::testing {

/// Log lines at warn level and above, from the moment it is made. The
/// logger is installed once per process, for every test file alike, and
/// writes to a file that is never closed, so that no later test's
/// descriptor receives its lines (another logger installed first leaves
/// this one off: see on()).
class WarnLog {
public:
    WarnLog() : fd_(log_fd()), from_(fd_ < 0 ? 0 : ::lseek(fd_, 0, SEEK_END)) {}

    /// Whether the logger is this one.
    bool on() const { return fd_ >= 0; }

    /// What was logged since, as written.
    std::string lines() const {
        std::string text(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END) - from_), '\0');
        if (!text.empty() && ::pread(fd_, text.data(), text.size(), from_) != static_cast<ssize_t>(text.size())) text.clear();
        return text;
    }

    /// What each warning since says, without its time and level.
    std::vector<std::string> warnings() const {
        const std::string text = lines();
        std::vector<std::string> said;
        const std::string level = " WARN kestrine_core: ";
        for (std::size_t at = text.find(level); at != std::string::npos; at = text.find(level, at)) {
            at += level.size();
            said.push_back(text.substr(at, text.find('\n', at) - at));
        }
        return said;
    }

private:
    static int log_fd() {
        static const int fd = [] {
            const int memfd = ::memfd_create("kestrine-log", MFD_CLOEXEC);
            logging::Config config;
            config.filter = logging::parse_filter("warn");
            config.colour = false;
            config.fd = memfd;
            return logging::install(config) ? memfd : -1;
        }();
        return fd;
    }

    int fd_;
    off_t from_;
};

}  // namespace kestrine::testing
