#include "lib/dir_size.h"

#include "lib/files.h"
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
    std::pair<dev_t, ino_t> id;
};

class Walk {
public:
    ~Walk() {
        for (Frame& f : stack_) ::closedir(f.dir);
    }

    /// Opens the directory `name` relative to `parent_fd` and makes it the
    /// current one, unless it cannot be opened, is already on the path, or
    /// lies on a pseudo file system (/proc, /sys and the like, which can be
    /// endless). The file system is only looked up where the device changes.
    void enter(int parent_fd, const char* name) {
        const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) != 0 || on_path_.count({st.st_dev, st.st_ino}) ||
            ((stack_.empty() || stack_.back().id.first != st.st_dev) && on_pseudo_file_system(fd))) {
            ::close(fd);
            return;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        stack_.push_back({dir, {st.st_dev, st.st_ino}});
        on_path_.insert(stack_.back().id);
    }

    DirSize run() {
        while (!stack_.empty()) {
            const dirent* entry = ::readdir(stack_.back().dir);
            if (!entry) {
                on_path_.erase(stack_.back().id);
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
        // directories; links and unknown types are resolved.
        if (entry->d_type == DT_DIR) return enter(dir_fd, name);
        if (entry->d_type == DT_REG) return count_file(dir_fd, name);
        struct stat target;
        if (::fstatat(dir_fd, name, &target, 0) != 0) return;
        if (S_ISDIR(target.st_mode)) return enter(dir_fd, name);
        if (S_ISREG(target.st_mode)) count_file(dir_fd, name);
    }

    std::vector<Frame> stack_;
    std::set<std::pair<dev_t, ino_t>> on_path_;
    DirSize total_;
};

}  // namespace

DirSize calculate_dir_size(const std::string& path) {
    if (contains_nul(path)) return {};
    Walk walk;
    walk.enter(AT_FDCWD, path.c_str());
    return walk.run();
}

}  // namespace kestrine
