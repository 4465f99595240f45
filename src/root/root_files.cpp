#include "root/root_files.h"

#include "os/files.h"
#include "base/text.h"
#include "os/sha256.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>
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

RootFiles::RootFiles(const Context& context) : root_(context.install_root), disk_(context.disk) {
    if (!root_) {
        // No install root: no file to keep, and the run cannot start in it.
        if (errno != ENOENT) error_ = "could not open the install root: " + os_error_text(errno);
        return;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const char* name = kNames[i];
        Kept& kept = kept_[i];
        if (auto text = link_text(root_.get(), name)) {
            if (!resolve_link(i, std::move(*text), name)) return;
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

bool RootFiles::resolve_link(std::size_t i, std::string text, const std::string& path) {
    // Resolved once, here; put_back() writes where it led then.
    const char* name = kNames[i];
    const int target = open_following(root_.get(), path, O_PATH);
    const int open_error = target < 0 ? errno : ENOENT;
    std::optional<std::string> real;
    if (target >= 0) {
        real = link_text(AT_FDCWD, ("/proc/self/fd/" + std::to_string(target)).c_str());
        ::close(target);
    }
    if (!real || !real->starts_with('/')) {
        error_ = std::string("could not keep a copy of ") + name + ": it is a link that leads nowhere readable (" +
                 os_error_text(open_error) + ")";
        return false;
    }
    const std::size_t slash = real->find_last_of('/');
    LinkTarget link{std::move(text), *real, std::make_shared<DirFd>(slash == 0 ? std::string("/") : real->substr(0, slash)),
                    real->substr(slash + 1)};
    if (!*link.dir) {
        error_ = std::string("could not keep a copy of ") + name + ": " + os_error_text(errno);
        return false;
    }
    kept_[i].link = std::move(link);
    return true;
}

nlohmann::json RootFiles::save(int dir_fd, int& error, Disk* disk) const {
    error = 0;
    nlohmann::json saved = nlohmann::json::object();
    for (std::size_t i = 0; i < kNames.size() && !error; ++i) {
        const Kept& kept = kept_[i];
        if (!kept.content) {
            saved[kNames[i]] = nullptr;
            continue;
        }
        error = replace_file_atomically(disk ? *disk : *disk_, dir_fd, kNames[i], *kept.content, 0600);
        // The digest tells a copy cut short or damaged from a good one.
        saved[kNames[i]] = {{"mode", kept.mode},
                            {"link", kept.link ? nlohmann::json(kept.link->link_text) : nlohmann::json()},
                            {"path", kept.link ? nlohmann::json(kept.link->path) : nlohmann::json()},
                            {"sha256", sha256_text(*kept.content)}};
    }
    return saved;
}

RootFiles RootFiles::load(const Context& context, int dir_fd, const nlohmann::json& saved) {
    RootFiles files{DirFd(context.install_root), *context.disk};
    if (!files.root_) {
        files.error_ = "could not open the install root: " + os_error_text(errno);
        return files;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto entry = saved.is_object() ? saved.find(kNames[i]) : saved.end();
        if (entry == saved.end()) {
            files.error_ = std::string("the journal does not say whether ") + kNames[i] + " was there";
            return files;
        }
        if (entry->is_null()) continue;
        Kept& kept = files.kept_[i];
        if (const auto mode = entry->find("mode"); mode != entry->end() && mode->is_number_unsigned()) {
            kept.mode = static_cast<mode_t>(mode->get<unsigned>() & 07777);
        }
        if (const auto link = entry->find("link"); link != entry->end() && link->is_string()) {
            const std::string text = link->get<std::string>();
            if (!files.resolve_link(i, text, text)) return files;
            // A link is put back only to where it led when the copy was
            // kept: a path changed since (a directory on the way swapped for
            // a link, a link text that was not the root's) is not followed.
            // Copies kept before the place was noted stand only while the
            // install root still holds that very link.
            const auto path = entry->find("path");
            const bool same = path != entry->end() && path->is_string()
                                  ? *path == kept.link->path
                                  : link_text(files.root_.get(), kNames[i]) == std::optional<std::string>(text);
            if (!same) {
                files.error_ = std::string("the journal's link for ") + kNames[i] + " leads elsewhere now (" + kept.link->path + ")";
                return files;
            }
        }
        kept.content = read_file_at(dir_fd, kNames[i], kMaxKeptBytes, nullptr, O_NOFOLLOW);
        if (!kept.content) {
            files.error_ = std::string("could not read the journal's copy of ") + kNames[i] + ": " + os_error_text(errno);
            return files;
        }
        // Copies kept before digests were written are taken as they are.
        if (const auto digest = entry->find("sha256"); digest != entry->end() &&
                                                       (!digest->is_string() || *digest != sha256_text(*kept.content))) {
            files.error_ = std::string("the journal's copy of ") + kNames[i] + " is damaged";
            return files;
        }
    }
    return files;
}

std::string RootFiles::replace_texts(std::string manifest, std::string text_lockfile) {
    if (!error_.empty()) return error_;
    if (kept_[2].content) return "the root has a binary lockfile";
    if (!kept_[0].content || !kept_[1].content) return "the root has no manifest or no text lockfile";
    kept_[0].content = std::move(manifest);
    kept_[1].content = std::move(text_lockfile);
    return {};
}

std::string RootFiles::digest_now(const Context& context) {
    const RootFiles now(context);
    std::string all;
    for (const Kept& kept : now.kept_) {
        all += kept.content ? "+" + std::to_string(kept.content->size()) + ":" + *kept.content : "-";
    }
    return now.error_.empty() ? sha256_text(all) : std::string();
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
            err = kept.content ? replace_file_atomically(*disk_, kept.link->dir->get(), kept.link->name, *kept.content, kept.mode) : 0;
            const auto text = link_text(root_.get(), kNames[i]);
            if (!err && (!text || *text != kept.link->link_text)) err = relink(root_.get(), kNames[i], kept.link->link_text);
        } else if (kept.content) {
            err = replace_file_atomically(*disk_, root_.get(), kNames[i], *kept.content, kept.mode);
        } else {
            err = disk_->remove(root_.get(), kNames[i]);
        }
        if (err) failures += std::string(failures.empty() ? "" : "; ") + "could not put back " + kNames[i] + ": " + os_error_text(err);
    }
    return failures;
}

std::string RootFiles::sync_where_linked(Disk* disk) const {
    // Each file system once, and not the install root's own, which the
    // caller syncs.
    std::vector<dev_t> synced;
    struct stat st;
    if (root_ && ::fstat(root_.get(), &st) == 0) synced.push_back(st.st_dev);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const Kept& kept = kept_[i];
        if (!kept.link || !kept.link->dir || !*kept.link->dir) continue;
        const int dir = kept.link->dir->get();
        if (::fstat(dir, &st) == 0) {
            if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
            synced.push_back(st.st_dev);
        }
        if (const int err = (disk ? disk : disk_)->sync_file_system(dir)) {
            return std::string("could not sync where ") + kNames[i] + " is linked: " + os_error_text(err);
        }
    }
    return {};
}

}  // namespace kestrine
