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

/// Ends what is still running of the change of a journal left by a service
/// that is gone: the processes that hold the run lock (open as `lock_fd`)
/// through the descriptor the dead service handed them, and its run's
/// process group. Only with the service lock held, when no live service can
/// be among them; done while waiting for the run lock, which such an orphan
/// would otherwise hold for ever.
void end_orphaned_run(const Context& context, int lock_fd);

/// With the lock held: finishes or undoes a change that the journal says
/// was cut short. Absent when there was none or it was dealt with; otherwise
/// the message every change answers until it is (notices::kNeedsRecovery and
/// why).
std::optional<std::string> recover_interrupted_change(const Context& context, const InstallRootLock& lock);

}  // namespace kestrine
