#include "os/disk.h"

#include "os/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {
namespace {

class RealDisk final : public Disk {
public:
    int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
    int sync_file_system(int fd) override { return ::syncfs(fd) == 0 ? 0 : errno; }
    int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
        return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
    }
    int remove(int dir_fd, const std::string& name) override { return remove_tree_at(dir_fd, name); }
    int make_dir(int dir_fd, const std::string& name, mode_t mode) override {
        return ::mkdirat(dir_fd, name.c_str(), mode) == 0 ? 0 : errno;
    }
};

}  // namespace

Disk& real_disk() {
    static RealDisk disk;
    return disk;
}

int write_file_durably(Disk& disk, int dir_fd, const std::string& name, const std::string& content, std::optional<mode_t> mode) {
    if (const int err = replace_file_atomically(disk, dir_fd, name, content, mode)) return err;
    return disk.sync(dir_fd);
}

int make_dir_durably(Disk& disk, int dir_fd, const std::string& name, mode_t mode) {
    const int err = disk.make_dir(dir_fd, name, mode);
    if (err) return err == EEXIST ? 0 : err;
    return disk.sync(dir_fd);
}

int remove_durably(Disk& disk, int dir_fd, const std::string& name) {
    const int err = disk.remove(dir_fd, name);
    const int synced = disk.sync(dir_fd);
    return err ? err : synced;
}

}  // namespace kestrine
