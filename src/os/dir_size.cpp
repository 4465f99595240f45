#include "os/dir_size.h"

#include "os/files.h"
#include "base/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrine {
namespace {

struct Frame {
    DIR* dir;
    dev_t device;
};

class Walk {
public:
    explicit Walk(int root_fd) : root_fd_(root_fd) {}
    ~Walk() {
        for (Frame& f : stack_) ::closedir(f.dir);
    }

    /// Makes the directory open as `fd` the current one, unless it was entered before or lies on a pseudo file system
    /// (/proc, /sys and the like, which can be endless). The file system is
    /// only looked up where the device changes. Takes `fd`.
    void enter(int fd) {
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !visited_.insert({st.st_dev, st.st_ino}).second ||
            ((stack_.empty() || stack_.back().device != st.st_dev) && on_pseudo_file_system(fd))) {
            ::close(fd);
            return;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        stack_.push_back({dir, st.st_dev});
    }

    /// Enters `relative` itself, from the root.
    void enter_start(const std::string& relative) { enter(open_following(root_fd_, relative, O_RDONLY | O_DIRECTORY)); }

    DirSize run() {
        while (!stack_.empty()) {
            const dirent* entry = ::readdir(stack_.back().dir);
            if (!entry) {
                ::closedir(stack_.back().dir);
                stack_.pop_back();
                continue;
            }
            visit(::dirfd(stack_.back().dir), entry);
        }
        return total_;
    }

private:
    void count_file(int dir_fd, const char* name) {
        struct stat own;
        if (::fstatat(dir_fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return;
        total_.bytes += static_cast<std::uint64_t>(own.st_size);
        total_.files += 1;
    }

    void visit(int dir_fd, const dirent* entry) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return;
        // The entry type from the listing saves a stat for plain files and
        // directories; links and unknown types are resolved where they lead.
        if (entry->d_type == DT_DIR) return enter(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (entry->d_type == DT_REG) return count_file(dir_fd, name);
        const int target = open_following(dir_fd, name, O_PATH);
        if (target < 0) return;
        struct stat st;
        const bool ok = ::fstat(target, &st) == 0;
        if (ok && S_ISDIR(st.st_mode)) {
            enter(::openat(target, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else if (ok && S_ISREG(st.st_mode)) {
            count_file(dir_fd, name);
        }
        ::close(target);
    }

    int root_fd_;
    std::vector<Frame> stack_;
    std::set<std::pair<dev_t, ino_t>> visited_;
    DirSize total_;
};

}  // namespace

DirSize calculate_dir_size(int root_fd, const std::string& relative) {
    Walk walk(root_fd);
    walk.enter_start(relative);
    return walk.run();
}

}  // namespace kestrine
