#include "os/tree.h"

#include "os/sha256.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kestrine {
namespace {

/// Whether the kernel has openat2; a seccomp filter or an old kernel may
/// refuse it, and then every walk takes the slower way.
std::atomic<bool> openat2_refused{false};

/// Opens `path` (a few components, shorter than PATH_MAX) below `base` as a
/// directory, through no link and never above `base`: in one call where
/// the kernel resolves it so, otherwise a component at a time.
int open_dir_step(int base, const std::string& path) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (!openat2_refused.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) return static_cast<int>(fd);
        openat2_refused.store(true, std::memory_order_relaxed);
    }
    // The walk's names come from the listing, so no component is "." or
    // "..", and O_NOFOLLOW on each keeps every step inside.
    int fd = -1;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = path.find('/', from);
        const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        const int next = ::openat(fd < 0 ? base : fd, name.c_str(), kFlags);
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        errno = saved;
        if (next < 0 || slash == std::string::npos) return next;
        fd = next;
        from = slash + 1;
    }
}

/// Opens the directory at `relative` below `top`, however long the path: it
/// is resolved in pieces shorter than PATH_MAX, one descriptor at a time.
int open_dir_below(int top, const std::string& relative) {
    if (relative.empty()) return ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    constexpr std::size_t kPiece = PATH_MAX - 1;
    int fd = -1;
    std::size_t from = 0;
    for (;;) {
        std::size_t end = relative.size();
        if (end - from > kPiece) {
            end = relative.rfind('/', from + kPiece);
            if (end == std::string::npos || end <= from) {
                // A single name is never this long; the path is not ours.
                if (fd >= 0) ::close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        const int next = open_dir_step(fd < 0 ? top : fd, relative.substr(from, end - from));
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        errno = saved;
        if (next < 0 || end == relative.size()) return next;
        fd = next;
        from = end + 1;
    }
}

/// One directory whose subdirectories are still to be walked: only their
/// names are kept, and where the directory's own path ends in the walk's
/// path, so memory per level stays what that directory holds.
struct Level {
    std::size_t path_length;
    std::vector<std::string> subdirs;  ///< in reverse order, taken from the back
};

/// A file modified within this long before it is hashed gets no identity:
/// a write just after the hashing could leave the modification time as it
/// was, since the kernel's file times move in ticks, not nanoseconds.
constexpr std::int64_t kSettledNanoseconds = 2'000'000'000;

std::int64_t nanoseconds(const statx_timestamp& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

/// The identity of the file `st` describes (see TreeEntry::identity).
std::string identity_of(const struct statx& st, std::int64_t now) {
    if (!(st.stx_mask & STATX_BTIME) || !(st.stx_mask & STATX_MTIME) || !(st.stx_mask & STATX_INO)) return {};
    if (nanoseconds(st.stx_mtime) > now - kSettledNanoseconds) return {};
    char text[160];
    std::snprintf(text, sizeof text, "%u.%u:%llu:%lld:%lld:%llu", st.stx_dev_major, st.stx_dev_minor,
                  static_cast<unsigned long long>(st.stx_ino), static_cast<long long>(nanoseconds(st.stx_btime)),
                  static_cast<long long>(nanoseconds(st.stx_mtime)), static_cast<unsigned long long>(st.stx_size));
    return text;
}

/// What statx is asked for to tell a file's identity.
constexpr unsigned kIdentityMask = STATX_INO | STATX_MTIME | STATX_BTIME;

std::int64_t now_nanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

class Walk {
public:
    Walk(int top, dev_t device, bool digests, const KnownDigests* known, std::vector<TreeEntry>& out, int& error)
        : top_(top), device_(device), digests_(digests), known_(known), out_(out), error_(error) {}

    void run() {
        list_directory();
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.subdirs.empty()) {
                levels_.pop_back();
                continue;
            }
            path_.resize(level.path_length);
            if (!path_.empty()) path_.push_back('/');
            path_ += level.subdirs.back();
            level.subdirs.pop_back();
            list_directory();
        }
    }

private:
    void failed(int err) {
        if (!error_) error_ = err;
    }

    /// Lists the directory at path_ (read whole, then closed) and pushes
    /// its subdirectories on this device as the next level.
    void list_directory() {
        const int fd = open_dir_below(top_, path_);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dir) {
            failed(errno);
            if (fd >= 0) ::close(fd);
            return;
        }
        std::vector<std::pair<std::string, unsigned char>> names;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const char* n = entry->d_name;
            if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))) names.emplace_back(n, entry->d_type);
        }
        if (errno) failed(errno);
        std::sort(names.begin(), names.end());
        Level next{path_.size(), {}};
        const std::string prefix = path_.empty() ? std::string() : path_ + "/";
        for (auto& [name, type] : names) {
            if (visit(::dirfd(dir), prefix, name, type)) next.subdirs.push_back(std::move(name));
        }
        ::closedir(dir);
        if (next.subdirs.empty()) return;
        std::reverse(next.subdirs.begin(), next.subdirs.end());
        levels_.push_back(std::move(next));
    }

    /// Hashes the regular file the listing says `name` is, from one open:
    /// open, statx, the reads, close (no reads when its identity is known).
    /// False when it is something else by now (or cannot be opened as a
    /// file), for the caller to look again.
    bool hash_file(int dir_fd, const std::string& name, TreeEntry& entry) {
        // Opened without blocking and without taking a terminal, so that
        // nothing put in a file's place is waited on; only a regular file is
        // read.
        const int file = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file < 0) return false;
        struct statx st{};
        const unsigned mask = STATX_TYPE | STATX_SIZE | (known_ ? kIdentityMask : 0u);
        if (::statx(file, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &st) != 0 || !(st.stx_mask & STATX_TYPE) ||
            !S_ISREG(st.stx_mode)) {
            ::close(file);
            return false;
        }
        entry.type = TreeEntry::Type::File;
        entry.size = static_cast<std::uint64_t>(st.stx_size);
        if (known_) {
            if (const std::string* digest = known_digest(st, entry.identity)) {
                entry.digest = *digest;
                ::close(file);
                return true;
            }
        }
        int err = 0;
        const auto digest = sha256_descriptor(file, entry.size, err);
        if (digest) entry.digest = *digest;
        else failed(err);
        return true;
    }

    /// Takes the digest of the regular file the listing says `name` is from
    /// its identity alone, with one statx and no open, when `known_` has it.
    bool known_file(int dir_fd, const std::string& name, TreeEntry& entry) {
        struct statx st{};
        if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE | kIdentityMask,
                    &st) != 0 ||
            !(st.stx_mask & STATX_TYPE) || !S_ISREG(st.stx_mode)) {
            return false;
        }
        std::string identity;
        const std::string* digest = known_digest(st, identity);
        if (!digest) {
            ++misses_;
            return false;
        }
        ++hits_;
        entry.type = TreeEntry::Type::File;
        entry.size = static_cast<std::uint64_t>(st.stx_size);
        entry.digest = *digest;
        entry.identity = std::move(identity);
        return true;
    }

    /// The digest `known_` holds for the file `st` describes, if any;
    /// `identity` gets the file's identity (empty when it has none).
    const std::string* known_digest(const struct statx& st, std::string& identity) {
        if (!now_) now_ = now_nanoseconds();
        identity = identity_of(st, now_);
        if (identity.empty()) return nullptr;
        const auto it = known_->find(identity);
        return it == known_->end() ? nullptr : &it->second;
    }

    /// Whether a file is looked up by its identity before it is opened:
    /// while most of those looked up were known (a package linked again
    /// from bun's cache), not when they are new files (copied, or another
    /// version), which would pay the lookup on top of the hashing.
    bool looking_up() const { return known_ && !known_->empty() && (misses_ < 16 || misses_ <= 4 * hits_); }

    /// Lists one entry; true when it is a directory to walk into.
    bool visit(int dir_fd, const std::string& prefix, const std::string& name, unsigned char type) {
        TreeEntry entry;
        entry.path = prefix + name;
        if (digests_ && type == DT_REG && looking_up() && known_file(dir_fd, name, entry)) {
            out_.push_back(std::move(entry));
            return false;
        }
        if (digests_ && type == DT_REG && hash_file(dir_fd, name, entry)) {
            out_.push_back(std::move(entry));
            return false;
        }
        struct stat st;
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(errno);
            return false;
        }
        bool enter = false;
        if (S_ISREG(st.st_mode)) {
            entry.type = TreeEntry::Type::File;
            entry.size = static_cast<std::uint64_t>(st.st_size);
            if (digests_) {
                const int file = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                int err = file < 0 ? errno : 0;
                const auto digest = file < 0 ? std::nullopt : sha256_descriptor(file, entry.size, err);
                if (digest) entry.digest = *digest;
                else failed(err);
            }
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = TreeEntry::Type::Link;
            // Sized from the link itself: a target may be as long as a
            // path, and the buffer lives on the heap, not the stack.
            entry.target.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : PATH_MAX);
            const ssize_t n = ::readlinkat(dir_fd, name.c_str(), entry.target.data(), entry.target.size());
            if (n >= 0) entry.target.resize(static_cast<std::size_t>(n));
            else {
                entry.target.clear();
                failed(errno);
            }
        } else if (S_ISDIR(st.st_mode)) {
            entry.type = TreeEntry::Type::Directory;
            enter = st.st_dev == device_;
        }
        out_.push_back(std::move(entry));
        return enter;
    }

    int top_;
    dev_t device_;
    bool digests_;
    const KnownDigests* known_;
    std::int64_t now_ = 0;  ///< when the first file was looked at, for identities
    std::size_t hits_ = 0, misses_ = 0;  ///< files looked up by identity
    std::vector<TreeEntry>& out_;
    int& error_;
    std::string path_;  ///< the directory being listed, relative to the top
    std::vector<Level> levels_;
};

}  // namespace

std::vector<TreeEntry> list_tree(int dir_fd, bool digests, int& error, const KnownDigests* known) {
    error = 0;
    std::vector<TreeEntry> out;
    struct stat st;
    if (::fstat(dir_fd, &st) != 0) {
        error = errno;
        return out;
    }
    Walk(dir_fd, st.st_dev, digests, digests ? known : nullptr, out, error).run();
    std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    return out;
}

}  // namespace kestrine
