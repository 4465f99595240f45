// How every change starts, and how the install root is locked for one.
#pragma once

#include "change/error_kind.h"
#include "root/install_root.h"
#include "root/root_lock.h"

#include <optional>
#include <string>

namespace kestrine {

/// Locks the install root for a change or for the service's records. The
/// first time the lock is found held, what is left of the run of a change
/// whose service is gone is ended (end_orphaned_run), as such a run would
/// otherwise hold it for ever.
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

/// At start-up: deals with a change cut short when that can be done without
/// waiting (the lock is free, or held only by what is left of the
/// interrupted run); otherwise the next change does it.
void recover_at_start(const Context& context);

}  // namespace kestrine
