#include "ops/install.h"

#include "ops/package_state.h"

#include "change/change.h"
#include "change/start.h"
#include "os/files.h"
#include "root/installed_version.h"
#include "root/package_name.h"
#include "change/change.h"
#include "change/start.h"
#include "root/node_modules.h"
#include "root/root_lock.h"
#include "root/root_trust.h"
#include "base/text.h"
#include "logging/logger.h"

namespace kestrine {

namespace {

InstallResult install(const Context& context, const std::string& name, const std::string& version, bool& changed) {
    if (auto refused = refuse_package_name(name)) return {false, version, std::nullopt, std::move(*refused), ErrorKind::Invalid};
    if (auto refused = refuse_version(version)) return {false, version, std::nullopt, std::move(*refused), ErrorKind::Invalid};
    KLOG(Info, "Installing " + name + "@" + quote_client_text(version));
    // The install root is made first, so that it can be locked: when it is
    // missing there is no manifest, so nothing installed and no backup to
    // take, and failing to make it leaves nothing to report but that.
    if (const int err = create_dir_all(context.install_root)) {
        const std::string message = "Failed to create work directory: " + os_error_text(err);
        KLOG(Error, message);
        return {false, version, get_installed_version(context, name), message, ErrorKind::Failed};
    }
    const ChangeStart start(context);
    if (const auto& refused = start.refused()) {
        return {false, version, get_installed_version(context, name), refused->message, refused->kind};
    }
    const std::optional<std::string> previous = get_installed_version(context, name);
    // The record is put in place only when the run moved the declared
    // version: a failed install, or a reinstall of what is there, keeps the
    // record of the version the last real change replaced.
    const AddOutcome outcome = run_bun_add(context, {"install", name, version, {}, {}, previous},
                                           version == "latest" ? name : name + "@" + version, start.lock());
    changed = outcome.changed;
    const std::optional<std::string> now = get_installed_version(context, name);
    if (outcome.kind != AddOutcome::Kind::Succeeded) {
        KLOG(Error, outcome.message());
        return {false, version, previous, outcome.message(), outcome.error_kind};
    }
    const std::string installed = now.value_or(version);
    KLOG(Info, "Successfully installed " + name + "@" + installed);
    return {true, installed, previous, "Installed " + name + "@" + version};
}

}  // namespace

InstallResult install_package(const Context& context, const std::string& name, const std::string& version) {
    bool changed = false;
    InstallResult result = install(context, name, version, changed);
    return with_package_state(context, name, std::move(result), changed);
}

}  // namespace kestrine
