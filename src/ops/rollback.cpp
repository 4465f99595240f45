#include "ops/rollback.h"

#include "base/text.h"
#include "store/backup.h"
#include "change/change.h"
#include "change/start.h"
#include "root/installed_version.h"
#include "root/package_name.h"
#include "change/change.h"
#include "change/start.h"
#include "root/node_modules.h"
#include "root/root_lock.h"
#include "root/root_trust.h"
#include "logging/logger.h"

namespace kestrine {

RollbackTarget read_rollback_target(const Context& context, const std::string& name) {
    RollbackTarget target{name, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (refuse_package_name(name)) return target;
    target.declared = declared_range(context, name);
    target.installed = unpacked_version(context, name);
    // A rollback of a package the root does not declare has nothing to go to.
    if (!target.declared) return target;
    target.version = read_backup_version(context, name);
    if (!target.version) return target;
    target.declared_after = target.version;
    if (const auto resolution = fitting_resolution(context, name, *target.version); resolution && resolution->manifest()) {
        const nlohmann::json manifest = nlohmann::json::parse(*resolution->manifest(), nullptr, false);
        const auto deps = manifest.is_object() ? manifest.find("dependencies") : manifest.end();
        if (deps != manifest.end() && deps->is_object()) {
            const auto entry = deps->find(name);
            target.declared_after =
                entry != deps->end() && entry->is_string() ? std::optional(entry->get<std::string>()) : std::nullopt;
        }
    }
    return target;
}

namespace {

RollbackResult roll_back(const Context& context, const std::string& name, bool& changed) {
    if (auto refused = refuse_package_name(name)) return {false, "unknown", "unknown", std::move(*refused), ErrorKind::Invalid};
    KLOG(Info, "Rolling back " + name);
    const ChangeStart start(context);
    if (const auto& refused = start.refused()) return {false, "unknown", "unknown", refused->message, refused->kind};
    const InstallRootLock& lock = start.lock();
    const std::optional<std::string> current = get_installed_version(context, name);
    if (!current) return {false, "unknown", "unknown", "Package not installed", ErrorKind::NotFound};
    const std::optional<std::string> backup = read_backup_version(context, name);
    if (!backup) return {false, *current, *current, "No backup found", ErrorKind::NoBackup};
    if (auto refused = refuse_version(*backup)) return {false, *current, *current, std::move(*refused), ErrorKind::Invalid};
    // What resolved the recorded version was kept when it was replaced;
    // while the root files are still as that change left them, putting
    // those back and re-syncing from the package manager's cache rolls back
    // without the registry.
    if (const auto resolution = fitting_resolution(context, name, *backup)) {
        const AddOutcome offline =
            run_change(context, {{"rollback", name, *backup}, {"install", "--frozen-lockfile"}, &*resolution}, lock);
        changed = offline.changed;
        if (offline.kind == AddOutcome::Kind::Succeeded) {
            KLOG(Info, "Rolled back " + name + " from " + *current + " to " + *backup + " from the kept lockfile");
            return {true, *current, *backup, "Rolled back " + name};
        }
        // A first attempt that could not put the root back leaves its journal
        // for recovery: nothing more may be run over it.
        if (offline.error_kind == ErrorKind::RestoreFailed) return {false, *current, *current, offline.message(), offline.error_kind};
        KLOG(Warn, "Could not roll back from the kept lockfile; asking the registry: " + offline.message());
    }
    const AddOutcome outcome = run_bun_add(context, {"rollback", name, *backup}, name + "@" + *backup, lock);
    changed = changed || outcome.changed;
    if (outcome.kind != AddOutcome::Kind::Succeeded) return {false, *current, *current, outcome.message(), outcome.error_kind};
    KLOG(Info, "Rolled back " + name + " from " + *current + " to " + *backup);
    return {true, *current, *backup, "Rolled back " + name};
}

}  // namespace

RollbackResult rollback_package(const Context& context, const std::string& name) {
    bool changed = false;
    RollbackResult result = roll_back(context, name, changed);
    result.package_name = name;
    if (!refuse_package_name(name)) result.installed_version = unpacked_version(context, name);
    result.changed = changed;
    if (!result.success) KLOG(Error, result.message, {{"package", quote_client_text(name)}});
    return result;
}

}  // namespace kestrine
