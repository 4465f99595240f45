/*
 * Returns a package to the version in its backup record, trying the kept root files first and the
 * registry second. roll_back makes the checks and the runs, and returns at the first refusal.
 * rollback_package wraps it and fills in the fields that are reported however the attempt ended.
 * One install-root lock covers everything from the trust check to the last run.
 */
#include "lib/rollback.h"

#include "base/text.h"
#include "lib/backup.h"
#include "lib/bun_add.h"
#include "lib/installed_version.h"
#include "lib/json_optional.h"
#include "lib/package_spec.h"
#include "lib/recovery.h"
#include "lib/root_lock.h"
#include "lib/root_trust.h"
#include "logging/logger.h"

namespace kestrine {

// The key packageName is camel case among snake-case ones, so it differs from its member
// package_name.
void to_json(nlohmann::json& j, const RollbackResult& r) {
    j = {{"success", r.success},
         {"previous_version", r.previous_version},
         {"current_version", r.current_version},
         {"message", r.message},
         {"packageName", r.package_name},
         {"installed_version", r.installed_version},
         {"changed", r.changed}};
}

namespace {

// Its results set only the first four fields; the rest are left to rollback_package. `changed` is
// a reference so that it carries a value on the failure returns too.
RollbackResult roll_back(const Context& context, const std::string& name, bool& changed) {
    if (auto refused = refuse_package_name(name)) return {false, "unknown", "unknown", std::move(*refused)};
    KLOG(Info, "Rolling back " + name);
    // Held until this function returns, and handed to the recovery and both runs. A refused name
    // returns before it and so never waits for the lock.
    const InstallRootLock lock(context);
    if (auto refused = refuse_untrusted_root(context)) return {false, "unknown", "unknown", std::move(*refused)};
    // Comes before the versions are read, so that they describe the root as recovery left it.
    if (auto refused = recover_interrupted_change(context, lock)) return {false, "unknown", "unknown", std::move(*refused)};
    const std::optional<std::string> current = get_installed_version(context, name);
    if (!current) return {false, "unknown", "unknown", "Package not installed"};
    const std::optional<std::string> backup = read_backup_version(context, name);
    if (!backup) return {false, *current, *current, "No backup found"};
    // The recorded version goes into the "name@version" spec below, so it is checked before either
    // run uses it.
    if (auto refused = refuse_version(*backup)) return {false, *current, *current, std::move(*refused)};
    // What resolved the recorded version was kept when it was replaced;
    // while the root files are still as that change left them, putting
    // those back and re-syncing from the package manager's cache rolls back
    // without the registry.
    if (const auto resolution = fitting_resolution(context, name, *backup)) {
        // With --frozen-lockfile the install fails rather than rewrite the lockfile. The pointer
        // refers to the local `resolution`, which outlives the call.
        const AddOutcome offline =
            run_change(context, {{"rollback", name, *backup}, {"install", "--frozen-lockfile"}, &*resolution}, lock);
        // Taken before the success test, so a failed attempt that altered something still counts.
        changed = offline.changed;
        if (offline.kind == AddOutcome::Kind::Succeeded) {
            KLOG(Info, "Rolled back " + name + " from " + *current + " to " + *backup + " from the kept lockfile");
            return {true, *current, *backup, "Rolled back " + name};
        }
        KLOG(Warn, "Could not roll back from the kept lockfile; asking the registry: " + offline.message());
    }
    const AddOutcome outcome = run_bun_add(context, {"rollback", name, *backup}, name + "@" + *backup, lock);
    // Keeps a true from the offline attempt: if that one changed files and this one did not, the
    // result is still true.
    changed = changed || outcome.changed;
    // Here current_version repeats what was read at the start; installed_version is what tells the
    // state on disk.
    if (outcome.kind != AddOutcome::Kind::Succeeded) return {false, *current, *current, outcome.message()};
    KLOG(Info, "Rolled back " + name + " from " + *current + " to " + *backup);
    return {true, *current, *backup, "Rolled back " + name};
}

}  // namespace

RollbackResult rollback_package(const Context& context, const std::string& name) {
    bool changed = false;
    RollbackResult result = roll_back(context, name, changed);
    result.package_name = name;
    // Read for failed rollbacks as well, after roll_back has released the lock. A refused name is
    // not looked up, and the field stays absent.
    if (!refuse_package_name(name)) result.installed_version = unpacked_version(context, name);
    result.changed = changed;
    if (!result.success) KLOG(Error, result.message, {{"package", quote_client_text(name)}});
    return result;
}

}  // namespace kestrine
