// The install root and the fixed layout beneath it.
#pragma once

#include "os/disk.h"
#include "os/process.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

/// The install root of the shipped service; nothing else is ever used.
inline constexpr std::string_view kInstallRoot = "/opt/kestrine";
inline constexpr std::string_view kScopeName = "@tavrin";

/// What handlers know of where they work and how they start children. The
/// shipped binary builds it from kInstallRoot and spawns real children;
/// tests point it at a temporary directory and script the children.
struct Context {
    std::string install_root;
    /// Where `bun`, `npm` and `systemctl` are run.
    ChildRunner* children = &spawning_runner();
    /// Through which the change and the service's records sync, rename and
    /// remove what must last a power loss.
    Disk* disk = &real_disk();
    /// The directory above which the install root's parents are not
    /// examined for who may change them (see root_trust.h); empty: up to /.
    std::string trusted_above;
    /// How long a change waits for another package-manager run on the
    /// install root before it gives up; none: as long as it takes. Set per
    /// request.
    std::optional<std::chrono::milliseconds> lock_timeout;
    /// Set while one request makes several changes one after another and
    /// answers for them all at once (updateAll): each change leaves the
    /// barrier under its journal's removal to it, and the request runs that
    /// barrier once before it answers.
    DeferredSyncs* answered_together = nullptr;

    std::string root_manifest() const { return install_root + "/package.json"; }
    std::string modules_dir() const { return install_root + "/node_modules"; }
    std::string scope_dir() const { return modules_dir() + "/" + std::string(kScopeName); }
    std::string backups_dir() const { return install_root + "/backups"; }
    /// The directory of a package named by its full scoped name.
    std::string package_dir(std::string_view name) const { return modules_dir() + "/" + std::string(name); }
};

}  // namespace kestrine
