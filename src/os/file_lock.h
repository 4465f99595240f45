// Who holds a file lock: for the notice of a run that waits for another.
#pragma once

#include <optional>
#include <string>

namespace kestrine {

/// The pid that /proc/locks names as holding a flock() on the file with
/// this device and inode, if any.
std::optional<long> flock_holder(unsigned long device, unsigned long inode);

/// "pid N (comm)" of the process that holds the flock() on the file open as
/// `fd`: the one /proc/locks names while it runs, else (it died and left
/// the lock with a child) one that has the file open; "unknown" when none
/// is found.
std::string describe_lock_holder(int fd);

}  // namespace kestrine
