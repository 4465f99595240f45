// One package-manager run on the install root at a time, across processes.
#pragma once

#include "root/install_root.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrine {

/// An exclusive flock() on the install root's lock directory (kLockFileName,
/// 0700, owned by the service's user, so that no other user can open it to
/// hold the lock, and holding a file so that neither `rm` nor rmdir takes it
/// away while it is held), held from before an operation reads or writes anything of the install
/// root until its package manager has exited. The descriptor is handed to
/// that child (run_bun_add), so a package manager that outlives a killed
/// service keeps the lock until it exits, and the next writer waits for it.
class InstallRootLock {
public:
    /// Opens and locks the install root, waiting while another process holds
    /// it (logged once at warn level, with the holder when known). When the
    /// install root does not exist there is nothing to guard: fd() is -1 and
    /// the caller goes on. A stop signal ends the wait, and one that came
    /// before it keeps it from starting: interrupted() is then true and
    /// nothing is held.
    ///
    /// The first time the lock is found held, `when_held` is called with the
    /// lock's descriptor before any wait, and the lock is tried again at
    /// once: a run that outlived the service that started it may hold it
    /// (the change layer ends such a run there).
    ///
    /// With Wait::No nothing is waited for: fd() is -1 when another process
    /// holds the lock.
    enum class Wait { Yes, No };
    using WhenHeld = std::function<void(int lock_fd)>;
    explicit InstallRootLock(const Context& context, Wait wait = Wait::Yes, const WhenHeld& when_held = {});
    ~InstallRootLock();
    InstallRootLock(const InstallRootLock&) = delete;
    InstallRootLock& operator=(const InstallRootLock&) = delete;

    int fd() const { return fd_; }
    /// Whether the wait ended without the lock: a stop signal, or the
    /// context's lock_timeout ran out (then timed_out() too).
    bool interrupted() const { return interrupted_; }
    bool timed_out() const { return timed_out_; }
    /// Whether another run held the lock and was waited for.
    bool waited() const { return waited_; }
    /// What an operation whose wait was interrupted answers.
    std::string wait_text() const;
    /// Why the lock could not be taken (a lock path that is not a regular
    /// file of the service's user, or that cannot be opened); empty when it
    /// was, or when there was nothing to lock.
    const std::string& error() const { return error_; }

    static constexpr const char* kLockFileName = ".kestrine-lock";
    /// The file that keeps the lock directory from being empty.
    static constexpr const char* kLockMarker = "held-by-kestrine-core";

    /// The error text of an operation cut short while waiting.
    static constexpr const char* kInterruptedText = "stopped while waiting for another package-manager run";

private:
    enum class Attempt { Done, Retry };
    /// Opens and locks what the lock path names now; Retry when, once
    /// locked, the path had come to name something else.
    Attempt lock_once(const Context& context, int root_fd, const std::string& path, Wait wait, const WhenHeld& when_held);

    int fd_ = -1;
    bool interrupted_ = false;
    bool timed_out_ = false;
    bool waited_ = false;
    double wait_text_seconds_ = 0;
    /// When the wait began: a lock path replaced meanwhile does not restart it.
    std::chrono::steady_clock::time_point wait_began_;
    std::string error_;
};

}  // namespace kestrine
