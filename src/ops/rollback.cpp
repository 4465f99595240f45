#include "ops/rollback.h"

#include "base/text.h"
#include "ops/package_state.h"
#include "store/backup.h"
#include "change/change.h"
#include "change/start.h"
#include "root/bun_files.h"
#include "root/installed_version.h"
#include "root/lockfile_merge.h"
#include "root/package_name.h"
#include "root/node_modules.h"
#include "root/root_lock.h"
#include "root/root_trust.h"
#include "logging/logger.h"

namespace kestrine {

namespace {

/// What the root manifest `manifest` declares for `name` in its
/// "dependencies", or absent.
std::optional<std::string> declared_in(const std::string& manifest, const std::string& name) {
    const nlohmann::json doc = nlohmann::json::parse(manifest, nullptr, false);
    const auto deps = doc.is_object() ? doc.find("dependencies") : doc.end();
    if (deps == doc.end() || !deps->is_object()) return std::nullopt;
    const auto entry = deps->find(name);
    return entry != deps->end() && entry->is_string() ? std::optional(entry->get<std::string>()) : std::nullopt;
}

/// The root manifest and text lockfile of now merged with `name` as `kept`
/// declared and resolved it at `version` (lockfile_merge.h), or why not.
PackageMerge merge_with_now(const Context& context, const std::string& name, const std::string& version,
                            const RootFiles& kept) {
    PackageMerge merge;
    const RootFiles now(context);
    if (!now.error().empty()) merge.why_not = now.error();
    else if (!now.manifest() || !now.text_lockfile()) merge.why_not = "the root has no manifest or no text lockfile";
    else if (!kept.manifest() || !kept.text_lockfile()) merge.why_not = "no manifest or text lockfile was kept";
    if (!merge.why_not.empty()) return merge;
    merge = merge_kept_package(name, {*now.manifest(), *now.text_lockfile()}, {*kept.manifest(), *kept.text_lockfile()});
    if (merge.merged && merge.version != version) {
        merge.merged.reset();
        merge.why_not = "it resolves " + name + " to " + merge.version;
    }
    return merge;
}

/// The root files of now with `name` put back as `kept` resolved it at
/// `version`, ready to be put in place; absent with `why` set when there is
/// no merge, or it could not be staged.
std::optional<RootFiles> merged_root_files(const Context& context, const std::string& name, const std::string& version,
                                           const RootFiles& kept, std::string& why) {
    const PackageMerge merge = merge_with_now(context, name, version, kept);
    why = merge.why_not;
    return merge.merged ? root_files_with(context, *merge.merged, why) : std::nullopt;
}

}  // namespace

RollbackTarget read_rollback_target(const Context& context, const std::string& name) {
    RollbackTarget target{name, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (refuse_package_name(name)) return target;
    target.declared = declared_range(context, name);
    target.installed = unpacked_version(context, name);
    // A rollback of a package the root does not declare has nothing to go
    // to, unless remove took it out.
    if (!target.declared && !removed_version(context, name)) return target;
    target.version = read_backup_version(context, name);
    if (!target.version) return target;
    target.declared_after = target.version;
    // A rollback from the kept lockfile, as it is or merged into the root
    // files of now, declares the package as the kept manifest did.
    if (const auto kept = kept_resolution(context, name, *target.version); kept && kept->files.manifest()) {
        if (kept->fits) target.declared_after = declared_in(*kept->files.manifest(), name);
        else if (merge_with_now(context, name, *target.version, kept->files).merged) {
            target.declared_after = declared_in(*kept->files.manifest(), name);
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
    // A package that remove took out goes back to the version it removed.
    const std::optional<std::string> declared = get_installed_version(context, name);
    if (!declared && !removed_version(context, name)) return {false, "unknown", "unknown", "Package not installed", ErrorKind::NotFound};
    const std::optional<std::string> current = declared.value_or("unknown");
    const std::optional<std::string> backup = read_backup_version(context, name);
    if (!backup) return {false, *current, *current, "No backup found", ErrorKind::NoBackup};
    if (auto refused = refuse_version(*backup)) return {false, *current, *current, std::move(*refused), ErrorKind::Invalid};
    // What resolved the recorded version was kept when it was replaced. Put
    // back (while the root files are still as that change left them) or
    // merged into the root files of now, it rolls back by re-syncing
    // node_modules from the package manager's cache, without the registry.
    const std::string target = name + "@" + *backup;
    const std::optional<KeptResolution> kept = kept_resolution(context, name, *backup);
    std::string why_not_merged;
    const std::optional<RootFiles> merged =
        kept && !kept->fits ? merged_root_files(context, name, *backup, kept->files, why_not_merged) : std::nullopt;
    const RootFiles* offline = kept && kept->fits ? &kept->files : merged ? &*merged : nullptr;
    if (!kept) {
        KLOG(Warn, "No kept lockfile of " + target + " could be read; asking the registry");
    } else if (!offline) {
        KLOG(Warn, "Could not merge the kept lockfile of " + target + " into the root files: " + why_not_merged +
                       "; asking the registry");
    }
    if (offline) {
        const AddOutcome outcome =
            run_change(context, {{"rollback", name, *backup}, {"install", "--frozen-lockfile"}, offline}, lock);
        changed = outcome.changed;
        if (outcome.kind == AddOutcome::Kind::Succeeded) {
            KLOG(Info, "Rolled back " + name + " from " + *current + " to " + *backup + " from the kept lockfile" +
                           (merged ? ", merged into the root files" : ""));
            return {true, *current, *backup, "Rolled back " + name};
        }
        // A first attempt that could not put the root back leaves its journal
        // for recovery: nothing more may be run over it.
        if (outcome.error_kind == ErrorKind::RestoreFailed) return {false, *current, *current, outcome.message(), outcome.error_kind};
        if (const auto missing = tarballs_not_downloaded(outcome.text); !missing.empty()) {
            std::string list;
            for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
            KLOG(Warn, "The package manager's cache lacks " + list + ", so the kept lockfile could not be used; asking the registry");
        } else {
            KLOG(Warn, "Could not roll back from the kept lockfile; asking the registry: " + outcome.message());
        }
    }
    const AddOutcome outcome = run_bun_add(context, {"rollback", name, *backup}, target, lock);
    changed = changed || outcome.changed;
    if (outcome.kind != AddOutcome::Kind::Succeeded) return {false, *current, *current, outcome.message(), outcome.error_kind};
    KLOG(Info, "Rolled back " + name + " from " + *current + " to " + *backup);
    return {true, *current, *backup, "Rolled back " + name};
}

}  // namespace

RollbackResult rollback_package(const Context& context, const std::string& name) {
    bool changed = false;
    RollbackResult result = roll_back(context, name, changed);
    result = with_package_state(context, name, std::move(result), changed);
    if (!result.success) KLOG(Error, result.message, {{"package", quote_client_text(name)}});
    return result;
}

}  // namespace kestrine
