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
///
/// Before that run lock a service takes its service lock (kServiceLockName
/// in the same directory), which no child ever inherits: it is held only
/// while a live service holds it, so whoever holds the run lock without it
/// is what is left of a dead service's run.
class InstallRootLock {
public:
    /// Takes the service lock, then the run lock, waiting while another
    /// process holds either (logged once at warn level, with the holder when
    /// known). When the install root does not exist there is nothing to
    /// guard: fd() is -1 and the caller goes on. A stop signal ends the
    /// wait, and one that came before it keeps it from starting:
    /// interrupted() is then true and nothing is held.
    ///
    /// Once the service lock is held, whoever holds the run lock outlived
    /// the service that started it: `when_held` is called with the run
    /// lock's descriptor the first time it is found held, and the lock is
    /// tried again at once (the change layer ends such a run there); while
    /// it is waited for, `when_held` is called again every second, as what
    /// was ended may have left a process that still holds it.
    ///
    /// With Wait::Briefly no other service is waited for (fd() is -1 and
    /// busy() true when one holds the service lock), and the run lock for at
    /// most kBriefWait, time for what is left of a dead service's run to go.
    enum class Wait { Yes, Briefly };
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
    /// With Wait::Briefly: whether another live service held the service
    /// lock, so that nothing was taken.
    bool busy() const { return busy_; }
    /// Who held the lock that was last waited for, or that made busy().
    const std::string& holder() const { return holder_; }
    /// What an operation whose wait was interrupted answers.
    std::string wait_text() const;
    /// Why the lock could not be taken (a lock path that is not a regular
    /// file of the service's user, or that cannot be opened); empty when it
    /// was, or when there was nothing to lock.
    const std::string& error() const { return error_; }

    static constexpr const char* kLockFileName = ".kestrine-lock";
    /// The file that keeps the lock directory from being empty.
    static constexpr const char* kLockMarker = "held-by-kestrine-core";
    /// The service lock, beside the marker.
    static constexpr const char* kServiceLockName = "service.lock";
    /// How long Wait::Briefly waits for the run lock.
    static constexpr std::chrono::seconds kBriefWait{5};

    /// The error text of an operation cut short while waiting.
    static constexpr const char* kInterruptedText = "stopped while waiting for another package-manager run";

private:
    enum class Attempt { Done, Retry };
    enum class Taken { Held, Busy, Unguarded, TimedOut, Stopped };
    /// Takes the flock on `fd` (the lock at `path`): waits when `may_wait`,
    /// until `deadline` and for at most `most` from the first wait, calling
    /// `while_held` at once and then every second while it is held.
    Taken take(int fd, const std::string& path, bool may_wait, std::optional<std::chrono::steady_clock::time_point> deadline,
               const std::function<void()>& while_held, std::optional<std::chrono::milliseconds> most);
    /// Opens and locks what the lock path names now; Retry when, once
    /// locked, the path had come to name something else.
    Attempt lock_once(const Context& context, int root_fd, const std::string& path, Wait wait, const WhenHeld& when_held);

    int fd_ = -1;
    int service_fd_ = -1;
    bool interrupted_ = false;
    bool busy_ = false;
    bool logged_ = false;
    std::string holder_;
    bool timed_out_ = false;
    bool waited_ = false;
    double wait_text_seconds_ = 0;
    /// When the wait began: a lock path replaced meanwhile does not restart it.
    std::chrono::steady_clock::time_point wait_began_;
    std::string error_;
};

}  // namespace kestrine
