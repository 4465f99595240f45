// The one way the service runs the package manager to change the install
// root: journaled, contained, and durable.
#pragma once

#include "store/change_journal.h"
#include "change/error_kind.h"
#include "root/install_root.h"
#include "root/root_files.h"
#include "root/root_lock.h"

#include <optional>
#include <string>
#include <vector>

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

/// How a package-manager run ended.
struct AddOutcome {
    enum class Kind { NotRun, Failed, Succeeded };
    Kind kind;
    std::string text;  // NotRun: the error text; Failed: bun's standard error
    /// Whether the root files or the package's version on disk differ from
    /// before the change, once it was over (put back, for a failure).
    bool changed = false;
    /// Why it did not succeed (None when it did).
    ErrorKind error_kind = ErrorKind::None;

    /// The client-facing message of a run that did not succeed.
    std::string message() const;
};

/// A change: what it is, and the package manager's arguments for it.
struct ChangeRun {
    /// What the change is. Its declared_before and version_before are
    /// filled in by run_change.
    ChangeIntent intent;
    std::vector<std::string> args;
    /// Root files put in place (after the journal is written, before the
    /// run), for a change made by re-syncing node_modules with them.
    const RootFiles* put_first = nullptr;
};

/// Runs `bun` with `change.args` in the install root as one change:
/// - the root files are kept and a journal of the change is written and
///   synced first (change_journal.h), so that a crash at any moment after
///   is found and dealt with by the next service;
/// - a run that succeeds is made durable (the file system synced, the
///   pending backup record put in place) before the journal is removed;
/// - a run that does not succeed has the install root put back (root files,
///   the package in node_modules, half-written entries; see restore_root)
///   before the journal is removed. When that cannot be done, the outcome's
///   text ends with "; the install root could not be restored: " and the
///   reason, and the journal stays for the next change to recover.
///
/// The install root lock's descriptor is handed to the children, so that the
/// lock lasts as long as the package manager does; a lock whose wait was
/// cut short by a stop signal runs nothing (not run).
AddOutcome run_change(const Context& context, ChangeRun change, const InstallRootLock& lock);

/// run_change with `bun add <package_argument>`. With `exact`, the package
/// manager is asked to declare the version it resolves exactly
/// (`bun add --exact`), so that a pin stays a pin.
AddOutcome run_bun_add(const Context& context, ChangeIntent intent, const std::string& package_argument,
                       const InstallRootLock& lock, bool exact = false);

}  // namespace kestrine
