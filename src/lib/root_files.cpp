#include "lib/root_files.h"

#include "os/files.h"
#include "base/text.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

namespace kestrine {
namespace {

/// A binary lockfile of a large tree runs to some megabytes; nothing the
/// package manager writes at the root comes near this.
constexpr std::size_t kMaxKeptBytes = 256u << 20;

/// What the symbolic link `name` in `dir_fd` says, or absent when `name` is
/// not a link (errno set).
std::optional<std::string> link_text(int dir_fd, const char* name) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dir_fd, name, buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

/// Replaces the link `name` in `dir_fd` with one that says `text`, in one
/// rename: 0 or the errno.
int relink(int dir_fd, const char* name, const std::string& text) {
    const std::string temp = std::string(".") + name + ".link-" + std::to_string(::getpid());
    ::unlinkat(dir_fd, temp.c_str(), 0);
    if (::symlinkat(text.c_str(), dir_fd, temp.c_str()) != 0) return errno;
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) {
        const int err = errno;
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return err;
    }
    return 0;
}

}  // namespace

RootFiles::RootFiles(const Context& context) : root_(context.install_root) {
    if (!root_) {
        // No install root: no file to keep, and the run cannot start in it.
        if (errno != ENOENT) error_ = "could not open the install root: " + os_error_text(errno);
        return;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const char* name = kNames[i];
        Kept& kept = kept_[i];
        if (auto text = link_text(root_.get(), name)) {
            // Resolved once, here; put_back() writes where it led now.
            const int target = open_following(root_.get(), name, O_PATH);
            const int open_error = target < 0 ? errno : ENOENT;
            std::optional<std::string> real;
            if (target >= 0) {
                real = link_text(AT_FDCWD, ("/proc/self/fd/" + std::to_string(target)).c_str());
                ::close(target);
            }
            if (!real || !real->starts_with('/')) {
                error_ = std::string("could not keep a copy of ") + name + ": it is a link that leads nowhere readable (" +
                         os_error_text(open_error) + ")";
                return;
            }
            const std::size_t slash = real->find_last_of('/');
            LinkTarget link{std::move(*text), *real,
                            std::make_shared<DirFd>(slash == 0 ? std::string("/") : real->substr(0, slash)),
                            real->substr(slash + 1)};
            if (!*link.dir) {
                error_ = std::string("could not keep a copy of ") + name + ": " + os_error_text(errno);
                return;
            }
            kept.link = std::move(link);
        }
        int err = 0;
        struct stat st;
        const int dir = kept.link ? kept.link->dir->get() : root_.get();
        const std::string& file = kept.link ? kept.link->name : std::string(name);
        kept.content = read_file_at(dir, file, kMaxKeptBytes, &st, O_NOFOLLOW);
        if (kept.content) kept.mode = st.st_mode & 07777;
        else if (errno != ENOENT) err = errno;
        if (err) {
            error_ = std::string("could not keep a copy of ") + name + ": " + os_error_text(err);
            return;
        }
    }
}

std::optional<std::string> RootFiles::read_now(std::size_t i, int& error) const {
    const Kept& kept = kept_[i];
    error = 0;
    std::optional<std::string> content;
    if (kept.link) {
        // The same link to the same file, or it changed.
        const auto text = link_text(root_.get(), kNames[i]);
        if (!text || *text != kept.link->link_text) {
            error = EXDEV;
            return std::nullopt;
        }
        content = read_file_at(kept.link->dir->get(), kept.link->name, kMaxKeptBytes, nullptr, O_NOFOLLOW);
    } else {
        content = read_file_at(root_.get(), kNames[i], kMaxKeptBytes, nullptr, O_NOFOLLOW);
    }
    if (!content && errno != ENOENT) error = errno;
    return content;
}

bool RootFiles::changed() const {
    if (!root_) return false;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        int error = 0;
        const auto now = read_now(i, error);
        if (error || now != kept_[i].content) return true;
    }
    return false;
}

std::string RootFiles::put_back() const {
    if (!root_) return {};
    std::string failures;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const Kept& kept = kept_[i];
        int err = 0;
        if (kept.link) {
            // The content goes back where the link leads, and the link is
            // made again if the run replaced it.
            err = kept.content ? replace_file_atomically(kept.link->dir->get(), kept.link->name, *kept.content, kept.mode) : 0;
            const auto text = link_text(root_.get(), kNames[i]);
            if (!err && (!text || *text != kept.link->link_text)) err = relink(root_.get(), kNames[i], kept.link->link_text);
        } else if (kept.content) {
            err = replace_file_atomically(root_.get(), kNames[i], *kept.content, kept.mode);
        } else if (::unlinkat(root_.get(), kNames[i], 0) != 0 && errno != ENOENT) {
            err = errno;
        }
        if (err) failures += std::string(failures.empty() ? "" : "; ") + "could not put back " + kNames[i] + ": " + os_error_text(err);
    }
    return failures;
}

}  // namespace kestrine
