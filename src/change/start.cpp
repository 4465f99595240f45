/*
 * Locks the install root and settles a change that a journal says was cut short, both before a new
 * change and once at start-up. Both paths keep one order: lock, check who may change the root,
 * then recover. A new change hands a failure to its caller as a refusal, while start-up only logs
 * it.
 */
#include "change/start.h"

#include "base/notices.h"
#include "change/recovery.h"
#include "logging/logger.h"
#include "root/root_trust.h"

namespace kestrine {

InstallRootLock lock_install_root(const Context& context, InstallRootLock::Wait wait) {
    return InstallRootLock(context, wait, [&context](int lock_fd) { end_orphaned_run(context, lock_fd); });
}

ChangeStart::ChangeStart(const Context& context) : lock_(lock_install_root(context)) {
    // Looked at once the lock is held, so that no wait makes it stale.
    if (auto refused = refuse_untrusted_root(context)) {
        refused_ = Refusal{std::move(*refused), ErrorKind::Failed};
    } else if (auto unrecovered = recover_interrupted_change(context, lock_)) {
        refused_ = Refusal{std::move(*unrecovered), ErrorKind::RestoreFailed};
    }
}

void recover_at_start(const Context& context) {
    const auto journal = find_journal(context);
    // Another live service's intact journal is a change in progress, so start-up returns without
    // waiting; an incomplete or faulty journal goes on to recovery.
    if (!journal || (journal->complete && journal->error.empty() && written_by_another_live_service(*journal))) return;
    const InstallRootLock lock = lock_install_root(context, InstallRootLock::Wait::Briefly);
    std::string why;
    if (lock.busy()) why = "another service holds the install root";
    else if (lock.timed_out()) why = "what is left of its run still holds the install root";
    else if (lock.interrupted()) why = "the service is stopping";
    else if (!lock.error().empty()) why = lock.error();
    else if (lock.fd() < 0) why = "the install root could not be locked";
    // Recovery may run the package manager: not in a root others can change.
    else if (auto refused = refuse_untrusted_root(context)) why = *refused;
    if (!why.empty()) {
        KLOG(Warn, "Recovery of an interrupted change put off: " + why + "; the next change or start retries it",
             {{notices::kLockHolderField, lock.holder().empty() ? "none" : lock.holder()}});
        return;
    }
    // The returned message can be dropped: recovery logs its own failures, and the next
    // ChangeStart runs it again.
    recover_interrupted_change(context, lock);
}

}  // namespace kestrine
