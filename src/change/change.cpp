#include "change/change.h"

#include "base/text.h"
#include "root/installed_version.h"
#include "change/recovery.h"
#include "root/bun_files.h"
#include "root/node_modules.h"
#include "root/root_trust.h"
#include "logging/logger.h"
#include "os/process.h"
#include "os/stop_signals.h"
#include "base/notices.h"

#include <csignal>
#include <cstring>
#include <string_view>

namespace kestrine {
namespace {

/// What bun says of lifecycle scripts it skipped is worth a warning.
void log_blocked_scripts(std::string_view out) {
    for (const std::string_view line : blocked_script_lines(out)) KLOG(Warn, decode_utf8_lossy(line));
}

/// "bun add was killed by signal 9 (SIGKILL)\n" for a run a signal ended.
std::string killed_line(const ChangeRun& change, int signo) {
    const char* abbrev = ::sigabbrev_np(signo);
    return "bun " + (change.args.empty() ? std::string() : change.args[0]) + " was killed by signal " + std::to_string(signo) +
           (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string()) + "\n";
}

/// Why a run that did not succeed failed. A run ended by a signal was ended
/// by the service itself once a second stop signal came (stop_signals.h).
ErrorKind failure_kind(const ProcessOutcome& run) {
    switch (run.kind) {
        case ProcessOutcome::Kind::Signaled: return must_end_child() ? ErrorKind::Stopped : ErrorKind::Killed;
        case ProcessOutcome::Kind::Exited: return classify_package_manager_error(run.err);
        default: return ErrorKind::Failed;
    }
}

}  // namespace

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

std::string AddOutcome::message() const {
    return std::string(kind == Kind::NotRun ? notices::kAddNotRun : notices::kAddFailed) + text;
}

AddOutcome run_change(const Context& context, ChangeRun change, const InstallRootLock& lock) {
    if (lock.interrupted()) {
        // A stop that came before any wait kept the change from starting.
        return {AddOutcome::Kind::NotRun, lock.wait_text(), false, lock.waited() ? ErrorKind::Locked : ErrorKind::Stopped};
    }
    if (!lock.error().empty()) return {AddOutcome::Kind::NotRun, lock.error(), false, ErrorKind::Failed};
    const RootFiles kept(context);
    if (!kept.error().empty()) return {AddOutcome::Kind::NotRun, kept.error(), false, ErrorKind::Failed};
    ChangeIntent& intent = change.intent;
    intent.declared_before = declared_range(context, intent.package);
    intent.version_before = unpacked_version(context, intent.package);
    intent.modules_before = modules_entries(context);
    // A missing install root cannot be run in; nothing is journaled there.
    const bool root_there = is_directory(context.install_root);
    std::optional<ChangeJournal> journal;
    if (root_there) {
        journal.emplace(context, intent, kept);
        if (!journal->error().empty()) return {AddOutcome::Kind::NotRun, journal->error(), false, ErrorKind::Failed};
    }
    std::string put_first_error = change.put_first ? change.put_first->put_back() : std::string();
    ProcessOutcome run;
    if (put_first_error.empty()) {
        run = context.children->run({"bun", change.args, context.install_root, lock.fd(), kChildOutputLimit,
                                     [&](long pid) {
                                         if (journal) journal->note_run(pid);
                                     }});
        log_blocked_scripts(run.out);
    } else {
        run.error = put_first_error;
    }
    const auto changed_now = [&] {
        return kept.changed() || unpacked_version(context, intent.package) != intent.version_before;
    };
    if (run.succeeded()) {
        if (!root_there) return {AddOutcome::Kind::Succeeded, {}, true};
        const bool changed = changed_now();
        if (std::string why = commit_change(context, intent, kept); !why.empty()) {
            // What the package manager did may not last a power loss: not a
            // success to answer; the journal stays, and the next change
            // finishes it.
            KLOG(Error, "The change could not be made durable: " + why);
            return {AddOutcome::Kind::Failed, "the change could not be made durable: " + why, changed, ErrorKind::RestoreFailed};
        }
        return {AddOutcome::Kind::Succeeded, {}, changed};
    }
    AddOutcome outcome{run.kind == ProcessOutcome::Kind::NotStarted ? AddOutcome::Kind::NotRun : AddOutcome::Kind::Failed,
                       run.kind == ProcessOutcome::Kind::NotStarted ? run.error : decode_utf8_lossy(run.err)};
    outcome.error_kind = failure_kind(run);
    if (run.kind == ProcessOutcome::Kind::Signaled) outcome.text = killed_line(change, run.code) + outcome.text;
    if (!root_there) {
        outcome.changed = is_directory(context.install_root);
        return outcome;
    }
    const std::optional<std::string> restored = restore_root(context, kept, intent, lock.fd());
    std::string reason = restored.value_or("");
    if (reason.empty()) reason = close_change(context);
    if (!reason.empty()) {
        KLOG(Error, "The install root could not be restored after a failed run: " + reason);
        outcome.text += "; the install root could not be restored: " + reason;
        outcome.error_kind = ErrorKind::RestoreFailed;
    } else if (restored) {
        KLOG(Warn, "Restored the install root after a failed run");
    }
    outcome.changed = changed_now();
    return outcome;
}

AddOutcome run_bun_add(const Context& context, ChangeIntent intent, const std::string& package_argument,
                       const InstallRootLock& lock, bool exact) {
    return run_change(context,
                      {std::move(intent), exact ? std::vector<std::string>{"add", "--exact", package_argument}
                                                : std::vector<std::string>{"add", package_argument}},
                      lock);
}

}  // namespace kestrine
