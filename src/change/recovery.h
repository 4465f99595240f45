// Putting the install root back after a change that did not complete, and
// finding and dealing with a change that a crash, a SIGKILL or a power loss
// cut short.
#pragma once

#include "store/change_journal.h"
#include "root/install_root.h"
#include "root/root_files.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrine {

class InstallRootLock;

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

/// Ends a change that completed: syncs the install root's file system, puts
/// the pending backup record in place (with what resolved its version, see
/// keep_resolution) when the declared version moved, and removes the
/// journal. "" or why it could not.
std::string commit_change(const Context& context, const ChangeIntent& intent, const RootFiles& kept);

/// Ends a change that was undone (or changed nothing): syncs the install
/// root's file system and removes the journal. "" or why it could not.
std::string close_change(const Context& context);

/// Ends what is still running of the change of a journal left by a service
/// that is gone: the processes that hold the install-root lock (open as
/// `lock_fd`) through the descriptor the dead service handed them, and its
/// run's process group. Done before waiting for the lock, which such an
/// orphan would otherwise hold for ever.
void end_orphaned_run(const Context& context, int lock_fd);

/// With the lock held: finishes or undoes a change that the journal says
/// was cut short. Absent when there was none or it was dealt with; otherwise
/// the message every change answers until it is (notices::kNeedsRecovery and
/// why).
std::optional<std::string> recover_interrupted_change(const Context& context, const InstallRootLock& lock);

/// At start-up: deals with a change cut short when that can be done without
/// waiting (the lock is free, or held only by what is left of the
/// interrupted run); otherwise the next change does it.
void recover_at_start(const Context& context);

}  // namespace kestrine
