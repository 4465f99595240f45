#include "lib/bun_add.h"

#include "os/process.h"
#include "lib/root_files.h"
#include "os/stop_signals.h"
#include "base/text.h"
#include "logging/logger.h"
#include "protocol/notices.h"

#include <string_view>

namespace kestrine {
namespace {

/// bun prints "Blocked N postinstall. Run `bun pm untrusted` for details."
/// on standard output when it skips lifecycle scripts of untrusted packages.
void log_blocked_scripts(std::string_view out) {
    for (const std::string_view line : lines_of(out)) {
        if (line.starts_with("Blocked ")) KLOG(Warn, decode_utf8_lossy(line));
    }
}

/// Undoes what a failed run changed: "" when the install root is as it was
/// (or the re-sync was left for a later run because the service is
/// stopping), otherwise the text to append to the failure.
std::string restore_install_root(const Context& context, const RootFiles& kept, const InstallRootLock& lock) {
    if (!kept.changed()) return {};
    std::string reason = kept.put_back();
    if (reason.empty() && !may_start_run()) {
        KLOG(Warn, "Put back the root manifest and lockfile after a failed run; node_modules is not re-synced "
                   "because the service is stopping");
        return {};
    }
    if (reason.empty()) {
        const ProcessOutcome sync = context.children->run({"bun", {"install", "--frozen-lockfile"}, context.install_root, lock.fd()});
        if (!sync.succeeded()) reason = describe_failed_run("bun install --frozen-lockfile", sync);
    }
    if (!reason.empty()) {
        KLOG(Error, "The install root could not be restored after a failed run: " + reason);
        return "; the install root could not be restored: " + reason;
    }
    KLOG(Warn, "Restored the install root after a failed run");
    return {};
}

}  // namespace

std::string AddOutcome::message() const {
    return std::string(kind == Kind::NotRun ? notices::kAddNotRun : notices::kAddFailed) + text;
}

AddOutcome run_bun_add(const Context& context, const std::string& package_argument, const InstallRootLock& lock,
                       bool exact) {
    if (lock.interrupted()) return {AddOutcome::Kind::NotRun, InstallRootLock::kInterruptedText};
    if (!lock.error().empty()) return {AddOutcome::Kind::NotRun, lock.error()};
    const RootFiles kept(context);
    if (!kept.error().empty()) return {AddOutcome::Kind::NotRun, kept.error()};
    const ProcessOutcome run = context.children->run(
        {"bun", exact ? std::vector<std::string>{"add", "--exact", package_argument} : std::vector<std::string>{"add", package_argument},
         context.install_root, lock.fd()});
    log_blocked_scripts(run.out);
    if (run.succeeded()) return {AddOutcome::Kind::Succeeded, {}};
    AddOutcome outcome{run.kind == ProcessOutcome::Kind::NotStarted ? AddOutcome::Kind::NotRun : AddOutcome::Kind::Failed,
                       run.kind == ProcessOutcome::Kind::NotStarted ? run.error : decode_utf8_lossy(run.err)};
    outcome.text += restore_install_root(context, kept, lock);
    return outcome;
}

}  // namespace kestrine
