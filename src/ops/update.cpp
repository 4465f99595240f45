#include "ops/update.h"

#include "base/notices.h"
#include "base/text.h"
#include "change/change.h"
#include "change/start.h"
#include "logging/logger.h"
#include "ops/listing.h"
#include "ops/package_state.h"
#include "os/disk.h"
#include "os/stop_signals.h"
#include "root/installed_version.h"
#include "root/node_modules.h"
#include "root/package_name.h"
#include "root/root_lock.h"
#include "root/root_trust.h"

namespace kestrine {

namespace {

InstallResult update(const Context& context, const std::string& name, bool& changed) {
    if (auto refused = refuse_package_name(name)) return {false, "unknown", std::nullopt, std::move(*refused), ErrorKind::Invalid};
    KLOG(Info, "Updating " + name + " to latest");
    const ChangeStart start(context);
    if (const auto& refused = start.refused()) {
        return {false, "unknown", get_installed_version(context, name), refused->message, refused->kind};
    }
    const std::optional<std::string> previous = get_installed_version(context, name);
    // An exact version declared stays exact: `bun add NAME` alone would
    // declare the new one as a "^" range.
    const auto declared = declared_range(context, name);
    const AddOutcome outcome = run_bun_add(context, {"update", name, "latest"}, name, start.lock(), declared && is_exact_version(*declared));
    changed = outcome.changed;
    if (outcome.kind != AddOutcome::Kind::Succeeded) {
        KLOG(Error, outcome.message());
        return {false, "unknown", previous, outcome.message(), outcome.error_kind};
    }
    const std::string updated = get_installed_version(context, name).value_or("latest");
    KLOG(Info, "Successfully updated " + name + " to " + updated);
    return {true, updated, previous, "Updated " + name + " to " + updated};
}

}  // namespace

InstallResult update_package(const Context& context, const std::string& name) {
    bool changed = false;
    InstallResult result = update(context, name, changed);
    return with_package_state(context, name, std::move(result), changed);
}

std::vector<InstallResult> update_all(const Context& context) {
    std::vector<InstallResult> results;
    // One barrier under the last journal's removal covers them all: each
    // change's own removal is made to last by the next change's first
    // barrier, or by this one before the answer.
    DeferredSyncs together(*context.disk);
    Context each(context);
    each.answered_together = &together;
    for (const PackageInfo& package : list_packages(each)) {
        if (!package.installed) continue;
        if (!may_start_run()) {
            // A stop signal arrived: what is left is answered, not started.
            InstallResult unreached{false, "unknown", get_installed_version(each, package.name),
                                    "Not updated: the service is stopping", ErrorKind::Stopped};
            results.push_back(with_package_state(each, package.name, std::move(unreached), false));
            continue;
        }
        results.push_back(update_package(each, package.name));
    }
    if (const int err = together.barrier()) {
        // Not one of the changes is answered as done while its journal's
        // removal may not last.
        const std::string why = std::string(notices::kAddFailed) +
                                "the change could not be made durable: could not remove the change journal: " + os_error_text(err);
        KLOG(Error, "The changes could not be made durable: could not remove the change journal: " + os_error_text(err));
        for (InstallResult& result : results) {
            if (!result.success) continue;
            result.success = false;
            result.version = "unknown";
            result.message = why;
            result.error_kind = ErrorKind::RestoreFailed;
        }
    }
    return results;
}

}  // namespace kestrine
