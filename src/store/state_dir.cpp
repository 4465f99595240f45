/*
 * Opens the service's directory, or one directory in it, a single name at a time from the install
 * root, so that O_NOFOLLOW guards each name below the root.
 */
#include "store/state_dir.h"

#include "os/disk.h"
#include "os/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrine {
namespace {

/// `name` in `dir_fd`, made durably first when `create`; -1 with errno set.
int open_below(const Context& context, int dir_fd, const char* name, bool create) {
    int made = 0;
    if (create) made = make_dir_durably(*context.disk, dir_fd, name);
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // When both steps failed, errno names the creation's error, which came first, not the open's.
    if (fd < 0 && made) errno = made;
    return fd;
}

}  // namespace

int open_state_dir(const Context& context, const std::string& sub, bool create) {
    const DirFd root(context.install_root);
    if (!root) return -1;
    const int state = open_below(context, root.get(), kStateDirName, create);
    if (state < 0 || sub.empty()) return state;
    const DirFd owner(state);
    return open_below(context, owner.get(), sub.c_str(), create);
}

}  // namespace kestrine
