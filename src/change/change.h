// The one way the service runs the package manager to change the install
// root: journaled, contained, and durable.
#pragma once

#include "store/backup.h"
#include "store/baseline.h"
#include "store/change_journal.h"
#include "change/error_kind.h"
#include "root/install_root.h"
#include "root/root_files.h"
#include "root/root_lock.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrine {

/// Puts the install root back after a change of `intent` that did not
/// complete: when the root files differ from `kept`, the package of the
/// change is missing or at another version than before, or the package
/// manager left half-written entries in node_modules, the files are put
/// back, the entries removed, node_modules re-synced with the lockfile
/// (`bun install --frozen-lockfile`, holding `lock_fd`), and a package the
/// change unpacked that was neither declared nor there before removed.
/// Absent when nothing had changed; "" when the root was put back;
/// otherwise why it could not be.
std::optional<std::string> restore_root(const Context& context, const RootFiles& kept, const ChangeIntent& intent, int lock_fd);

/// Ends a change that completed: syncs the file systems it touched (the
/// install root's, and those of linked root files), puts the pending backup
/// record in place (`staged` before the run, or staged now) with what
/// resolved its version (keep_resolution) when the declared version moved,
/// records the package's baseline, and removes the journal. Three barriers
/// (syncfs) make all of it last, the first while the baseline is hashed;
/// no record is put in place before the barrier that covers the change, and
/// the journal goes only once the records last. `digests`: what the
/// package's baseline before the change knows, read while it ran.
/// "" or why any of it could not be done; the journal then stays for the
/// next change.
std::string commit_change(const Context& context, const ChangeIntent& intent, const RootFiles& kept,
                          PendingBackup* staged = nullptr);
/// The same through `disk`, which `context` writes through and which holds
/// the syncs and renames the change deferred so far (`staged` among them).
std::string commit_change(const Context& context, DeferredSyncs& disk, const ChangeIntent& intent, const RootFiles& kept,
                          PendingBackup* staged, const DigestsBefore* digests = nullptr);

/// Ends a change that was undone (or changed nothing): syncs the install
/// root's file system (and those of the linked files of `kept`) and removes
/// the journal. "" or why it could not.
std::string close_change(const Context& context, const RootFiles* kept = nullptr);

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
