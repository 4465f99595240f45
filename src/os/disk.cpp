/*
 * Turns system calls into calls that return 0 or an errno, and batches the costly syncs among
 * them. Syncs and renames asked of the deferring disk collect in lists under one mutex; barrier()
 * and put_in_place() swap a list out under that mutex and do the slow work after releasing it. A
 * staged group therefore needs barrier(), put_in_place(), then barrier() again. The durable
 * helpers at the end work on either disk, but on the deferring one their success means only noted
 * or queued.
 */
#include "os/disk.h"

#include "os/files.h"

#include <algorithm>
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

// Only closes descriptors: nothing still noted is synced and no queued rename is made, so both
// must be finished or handed over earlier.
DeferredSyncs::~DeferredSyncs() {
    for (const auto& [device, fd] : noted_) ::close(fd);
    for (const int fd : kept_) ::close(fd);
}

int DeferredSyncs::note(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    const std::lock_guard<std::mutex> hold(mutex_);
    // One descriptor per device is enough because the later sync covers the whole file system:
    // three files on one device cost one sync.
    if (std::any_of(noted_.begin(), noted_.end(), [&](const auto& n) { return n.first == st.st_dev; })) return 0;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    noted_.emplace_back(st.st_dev, own);
    return 0;
}

// The caller holds mutex_, which is not recursive, so this must not lock it.
int DeferredSyncs::keep(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) kept_.push_back(own);
    return own;
}

int DeferredSyncs::rename(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const int from_own = keep(from_dir);
    const int to_own = from_own < 0 ? -1 : from_dir == to_dir ? from_own : keep(to_dir);
    if (from_own < 0 || to_own < 0) return errno;
    renames_.push_back({from_own, from, to_own, to});
    return 0;
}

int DeferredSyncs::barrier() {
    std::vector<std::pair<dev_t, int>> now;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        now.swap(noted_);
    }
    int first = 0;
    for (const auto& [device, fd] : now) {
        // A failure does not stop the loop: the remaining file systems are still synced and their
        // descriptors closed.
        if (const int err = disk_.sync_file_system(fd); err && !first) first = err;
        ::close(fd);
    }
    return first;
}

int DeferredSyncs::hand_over(DeferredSyncs& later) {
    std::vector<std::pair<dev_t, int>> now;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (!renames_.empty()) return EBUSY;
        now.swap(noted_);
    }
    // Taken after this object's own mutex is released, so two objects handing over to each other
    // cannot deadlock.
    const std::lock_guard<std::mutex> hold(later.mutex_);
    for (const std::pair<dev_t, int>& noted : now) {
        const bool known =
            std::any_of(later.noted_.begin(), later.noted_.end(), [&](const auto& n) { return n.first == noted.first; });
        if (known) {
            ::close(noted.second);
        } else {
            later.noted_.push_back(noted);
        }
    }
    return 0;
}

int DeferredSyncs::put_in_place() {
    std::vector<Rename> now;
    std::vector<int> fds;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        now.swap(renames_);
        fds.swap(kept_);
    }
    int first = 0;
    for (const Rename& r : now) {
        // After a failure the staged files that were to take their names go.
        if (!first && !(first = disk_.rename(r.from_dir, r.from, r.to_dir, r.to))) {
            // Runs with mutex_ free, as note() locks it. An error here also ends the renaming,
            // though this rename stays made.
            first = note(r.to_dir);
            continue;
        }
        if (first) ::unlinkat(r.from_dir, r.from.c_str(), 0);
    }
    // Closed only after the loop, since a rename within one directory uses the same descriptor for
    // both sides.
    for (const int fd : fds) ::close(fd);
    return first;
}

bool DeferredSyncs::pending() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return !noted_.empty() || !renames_.empty();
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
    // Synced even after a failed removal, which may have deleted part of the tree; the removal's
    // error is reported first.
    const int synced = disk.sync(dir_fd);
    return err ? err : synced;
}

}  // namespace kestrine
