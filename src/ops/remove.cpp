#include "ops/remove.h"

#include "base/notices.h"
#include "base/text.h"
#include "change/change.h"
#include "change/start.h"
#include "logging/logger.h"
#include "ops/package_state.h"
#include "os/files.h"
#include "root/bun_files.h"
#include "root/installed_version.h"
#include "root/node_modules.h"
#include "root/package_name.h"

namespace kestrine {

namespace {

/// The version the text lockfile resolves `name` to now, or absent.
std::optional<std::string> locked_version(const Context& context, const std::string& name) {
    const DirFd root(context.install_root);
    const auto lockfile = root ? read_file_at(root.get(), "bun.lock", 256u << 20) : std::nullopt;
    return lockfile ? resolved_version(*lockfile, name) : std::nullopt;
}

/// What a remove that succeeded says, from what the root holds after it:
/// `bun remove` takes out what the root declares, and leaves in
/// node_modules what another package still loads, and what no lockfile
/// names.
std::string removed_message(const Context& context, const std::string& name, bool declared_before) {
    if (!unpacked_version(context, name)) return "Removed " + name;
    const std::string said = declared_before ? "Removed " + name + " from the root manifest"
                                             : name + " is not declared by the install root";
    return said + (locked_version(context, name) ? "; it stays in node_modules, where other packages load it"
                                                 : "; it stays in node_modules, where bun remove leaves what no lockfile names");
}

RemoveResult remove(const Context& context, const std::string& name, bool& changed) {
    if (auto refused = refuse_package_name(name)) return {false, std::move(*refused), std::nullopt, ErrorKind::Invalid};
    KLOG(Info, "Removing " + name);
    const ChangeStart start(context);
    const std::optional<std::string> declared = get_installed_version(context, name);
    const std::optional<std::string> unpacked = unpacked_version(context, name);
    // What is on disk is what the remove takes out, and what a rollback is
    // to put back; with the files missing, what the root resolves.
    std::optional<std::string> version = unpacked;
    if (!version) version = locked_version(context, name);
    if (!version) version = declared;
    if (const auto& refused = start.refused()) return {false, refused->message, version, refused->kind};
    const InstallRootLock& lock = start.lock();
    // Only what was read with the lock held says that nothing is there; a
    // wait that was cut short is answered by the change itself.
    if (!lock.interrupted() && lock.error().empty() && !declared && !unpacked) {
        KLOG(Info, name + " is not installed: nothing to remove");
        return {true, name + " is not installed", std::nullopt};
    }
    // A package the root does not declare leaves no record: a rollback
    // would have nothing of the root's to put back.
    const AddOutcome outcome =
        run_change(context, {{"remove", name, "", std::nullopt, std::nullopt, declared ? version : std::nullopt}, {"remove", name}},
                   lock);
    changed = outcome.changed;
    if (outcome.kind != AddOutcome::Kind::Succeeded) {
        std::string message =
            std::string(outcome.kind == AddOutcome::Kind::NotRun ? notices::kRemoveNotRun : notices::kRemoveFailed) + outcome.text;
        KLOG(Error, message);
        return {false, std::move(message), version, outcome.error_kind};
    }
    KLOG(Info, "Successfully removed " + name + (version ? "@" + *version : std::string()));
    return {true, removed_message(context, name, declared.has_value()), version};
}

}  // namespace

RemoveResult remove_package(const Context& context, const std::string& name) {
    bool changed = false;
    RemoveResult result = remove(context, name, changed);
    return with_package_state(context, name, std::move(result), changed);
}

}  // namespace kestrine
