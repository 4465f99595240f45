#include "lib/root_files.h"

#include "lib/files.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrine {
namespace {

/// A binary lockfile of a large tree runs to some megabytes; nothing the
/// package manager writes at the root comes near this.
constexpr std::size_t kMaxKeptBytes = 256u << 20;

/// The file as it is now: its content, absent when it is not there, or an
/// error number.
struct Current {
    std::optional<std::string> content;
    int error = 0;
    mode_t mode = 0644;
};

Current read_current(int dir_fd, const char* name) {
    Current now;
    struct stat st;
    now.content = read_file_at(dir_fd, name, kMaxKeptBytes, &st);
    if (now.content) now.mode = st.st_mode & 07777;
    else if (errno != ENOENT) now.error = errno;
    return now;
}

}  // namespace

RootFiles::RootFiles(const Context& context) : root_(context.install_root) {
    if (!root_) {
        // No install root: no file to keep, and the run cannot start in it.
        if (errno != ENOENT) error_ = "could not open the install root: " + os_error_text(errno);
        return;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const Current now = read_current(root_.get(), kNames[i]);
        if (now.error) {
            error_ = std::string("could not keep a copy of ") + kNames[i] + ": " + os_error_text(now.error);
            return;
        }
        kept_[i] = {now.content, now.mode};
    }
}

bool RootFiles::changed() const {
    if (!root_) return false;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const Current now = read_current(root_.get(), kNames[i]);
        if (now.error || now.content != kept_[i].content) return true;
    }
    return false;
}

std::string RootFiles::put_back() const {
    if (!root_) return {};
    std::string failures;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        int err = 0;
        if (kept_[i].content) {
            err = replace_file_atomically(root_.get(), kNames[i], *kept_[i].content, kept_[i].mode);
        } else if (::unlinkat(root_.get(), kNames[i], 0) != 0 && errno != ENOENT) {
            err = errno;
        }
        if (err) failures += std::string(failures.empty() ? "" : "; ") + "could not put back " + kNames[i] + ": " + os_error_text(err);
    }
    return failures;
}

}  // namespace kestrine
