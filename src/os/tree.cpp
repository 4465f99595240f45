#include "os/tree.h"

#include "os/sha256.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {
namespace {

void walk(int dir_fd, dev_t device, const std::string& prefix, bool digests, std::vector<TreeEntry>& out, int& error) {
    const int fd = ::dup(dir_fd);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        if (!error) error = errno;
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!error) error = errno;
            continue;
        }
        TreeEntry entry;
        entry.path = prefix + name;
        if (S_ISREG(st.st_mode)) {
            entry.type = TreeEntry::Type::File;
            entry.size = static_cast<std::uint64_t>(st.st_size);
            if (digests) {
                const int file = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                int err = file < 0 ? errno : 0;
                const auto digest = file < 0 ? std::nullopt : sha256_descriptor(file, err);
                if (digest) entry.digest = *digest;
                else if (!error) error = err;
            }
            out.push_back(std::move(entry));
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = TreeEntry::Type::Link;
            char buf[PATH_MAX];
            const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
            if (n >= 0) entry.target.assign(buf, static_cast<std::size_t>(n));
            else if (!error) error = errno;
            out.push_back(std::move(entry));
        } else if (S_ISDIR(st.st_mode)) {
            entry.type = TreeEntry::Type::Directory;
            out.push_back(entry);
            if (st.st_dev != device) continue;
            const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (!error) error = errno;
                continue;
            }
            walk(sub, device, entry.path + "/", digests, out, error);
            ::close(sub);
        } else {
            out.push_back(std::move(entry));
        }
    }
}

}  // namespace

std::vector<TreeEntry> list_tree(int dir_fd, bool digests, int& error) {
    error = 0;
    std::vector<TreeEntry> out;
    struct stat st;
    if (::fstat(dir_fd, &st) != 0) {
        error = errno;
        return out;
    }
    walk(dir_fd, st.st_dev, "", digests, out, error);
    std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    return out;
}

}  // namespace kestrine
