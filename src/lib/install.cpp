#include "lib/install.h"

#include "lib/backup.h"
#include "lib/bun_add.h"
#include "lib/files.h"
#include "lib/installed_version.h"
#include "lib/package_spec.h"
#include "lib/root_lock.h"
#include "base/text.h"
#include "logging/logger.h"

namespace kestrine {

void to_json(nlohmann::json& j, const InstallResult& r) {
    j = {{"success", r.success},
         {"version", r.version},
         {"previous_version", r.previous_version},
         {"message", r.message}};
}

InstallResult install_package(const Context& context, const std::string& name, const std::string& version) {
    if (auto refused = refuse_package_name(name)) return {false, version, std::nullopt, std::move(*refused)};
    if (auto refused = refuse_version(version)) return {false, version, std::nullopt, std::move(*refused)};
    KLOG(Info, "Installing " + name + "@" + version);
    // The install root is made first, so that it can be locked: when it is
    // missing there is no manifest, so nothing installed and no backup to
    // take, and failing to make it leaves nothing to report but that.
    if (const int err = create_dir_all(context.install_root)) {
        const std::string message = "Failed to create work directory: " + os_error_text(err);
        KLOG(Error, message);
        return {false, version, get_installed_version(context, name), message};
    }
    const InstallRootLock lock(context);
    const std::optional<std::string> previous = get_installed_version(context, name);
    // No record is written without the lock held.
    if (previous && !lock.interrupted() && write_backup(context, name, *previous)) {
        KLOG(Debug, "Created backup for " + name + "@" + *previous);
    }
    const AddOutcome outcome = run_bun_add(context, version == "latest" ? name : name + "@" + version, lock);
    if (outcome.kind != AddOutcome::Kind::Succeeded) {
        KLOG(Error, outcome.message());
        return {false, version, previous, outcome.message()};
    }
    const std::string installed = get_installed_version(context, name).value_or(version);
    KLOG(Info, "Successfully installed " + name + "@" + installed);
    return {true, installed, previous, "Installed " + name + "@" + version};
}

}  // namespace kestrine
