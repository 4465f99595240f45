// Building and removing package trees of any depth and with any bytes in
// their names, one directory descriptor at a time: std::filesystem works on
// whole paths, which stop at PATH_MAX, and keeps a descriptor per level.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrine::testing {

/// Opens the directory `relative` ("/"-separated bytes) below `top`, making
/// what is missing of it; -1 when a component cannot be made or opened.
inline int open_dirs_at(int top, std::string_view relative) {
    int fd = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t from = 0;
    while (fd >= 0 && from < relative.size()) {
        std::size_t slash = relative.find('/', from);
        if (slash == std::string_view::npos) slash = relative.size();
        const std::string name(relative.substr(from, slash - from));
        from = slash + 1;
        if (name.empty()) continue;
        if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            ::close(fd);
            return -1;
        }
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

/// The directory part of `relative` and its last name.
inline std::pair<std::string_view, std::string> split_last(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {{}, std::string(relative)};
    return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

enum class Made { File, Link, Fifo };

/// Makes `relative` below `top` as a file holding `content`, a link saying
/// `content`, or a FIFO, with the directories above it; false when it could
/// not be made.
inline bool make_at(int top, std::string_view relative, Made kind, std::string_view content = {}) {
    const auto [dir, name] = split_last(relative);
    const int fd = open_dirs_at(top, dir);
    if (fd < 0) return false;
    bool made = false;
    if (kind == Made::Link) {
        made = ::symlinkat(std::string(content).c_str(), fd, name.c_str()) == 0;
    } else if (kind == Made::Fifo) {
        made = ::mkfifoat(fd, name.c_str(), 0644) == 0;
    } else if (const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
               file >= 0) {
        made = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(file);
    }
    ::close(fd);
    return made;
}

/// Removes the entry (not a directory) at `relative` below `top`.
inline bool remove_at(int top, std::string_view relative) {
    const auto [dir, name] = split_last(relative);
    const int fd = open_dirs_at(top, dir);
    if (fd < 0) return false;
    const bool removed = ::unlinkat(fd, name.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

/// Removes everything below the directory `top` (which stays), however
/// deep: one directory open at a time, climbing back through "..".
inline void remove_contents(const std::string& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> way_down;
    while (fd >= 0) {
        std::optional<std::string> subdir;
        const int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd)) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                struct stat st;
                if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    subdir = name;
                    break;
                }
                ::unlinkat(fd, name.c_str(), 0);
            }
            ::closedir(listing);
        }
        if (subdir) {
            const int child = ::openat(fd, subdir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) break;
            ::close(fd);
            fd = child;
            way_down.push_back(std::move(*subdir));
            continue;
        }
        if (way_down.empty()) break;
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = parent;
        if (fd >= 0 && ::unlinkat(fd, way_down.back().c_str(), AT_REMOVEDIR) != 0) break;
        way_down.pop_back();
    }
    if (fd >= 0) ::close(fd);
}

/// The bytes of a path as verify lists it: one that starts with "./" has
/// "\\" doubled and other bytes as \xNN after it; any other is itself.
/// Absent when the text is not in that form.
inline std::optional<std::string> path_bytes(const std::string& listed) {
    if (listed.rfind("./", 0) != 0) return listed;
    std::string bytes;
    for (std::size_t k = 2; k < listed.size(); ++k) {
        if (listed[k] != '\\') {
            bytes.push_back(listed[k]);
        } else if (k + 1 < listed.size() && listed[k + 1] == '\\') {
            bytes.push_back('\\');
            ++k;
        } else if (k + 3 < listed.size() && listed[k + 1] == 'x' &&
                   listed.find_first_not_of("0123456789abcdef", k + 2) >= k + 4) {
            bytes.push_back(static_cast<char>(std::stoi(listed.substr(k + 2, 2), nullptr, 16)));
            k += 3;
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace kestrine::testing
