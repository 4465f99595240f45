// How every change starts, and how the install root is locked for one.
#pragma once

#include "change/error_kind.h"
#include "root/install_root.h"
#include "root/root_lock.h"

#include <optional>
#include <string>

namespace kestrine {

/// Locks the install root for a change or for the service's records. Once
/// the service lock is held, what holds the run lock of a change whose
/// service is gone is ended (end_orphaned_run), as such a run would
/// otherwise hold it for ever; another live service is only waited for.
InstallRootLock lock_install_root(const Context& context, InstallRootLock::Wait wait = InstallRootLock::Wait::Yes);

/// The start every change makes before it reads anything it acts on: the
/// install root locked, who may change it checked, and a change that was
/// cut short finished or undone.
class ChangeStart {
public:
    explicit ChangeStart(const Context& context);
    ChangeStart(const ChangeStart&) = delete;
    ChangeStart& operator=(const ChangeStart&) = delete;

    const InstallRootLock& lock() const { return lock_; }

    /// Why no change may be made now.
    struct Refusal {
        std::string message;
        ErrorKind kind;
    };
    /// Absent when the change may go on.
    const std::optional<Refusal>& refused() const { return refused_; }

private:
    InstallRootLock lock_;
    std::optional<Refusal> refused_;
};

/// At start-up: deals with a change cut short, ending what is left of its
/// run and waiting a few seconds for it to let go of the lock. When another
/// live service holds the install root, or what is left will not go, it is
/// put off (logged at warn level) and the next change or start does it.
void recover_at_start(const Context& context);

}  // namespace kestrine
