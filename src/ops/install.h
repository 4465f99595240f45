// Installing one package.
#pragma once

#include "change/error_kind.h"
#include "root/install_root.h"


#include <optional>
#include <string>

namespace kestrine {

/// The outcome of installing or updating one package.
struct InstallResult {
    bool success = false;
    std::string version;                          ///< what the operation reports (see install/update)
    std::optional<std::string> previous_version;  ///< installed before; absent when it was not
    std::string message;
    ErrorKind error_kind = ErrorKind::None;       ///< why it failed
    std::string package_name{};                   ///< the package asked for
    /// The version in the package's own package.json once the operation was
    /// over (what is on disk); absent when it is not there.
    std::optional<std::string> installed_version{};
    /// Whether the root manifest, the lockfile or the version on disk differ
    /// from before the operation.
    bool changed = false;
};

/// Installs `name` at `version` ("latest" asks for the newest), saving the
/// version it replaces in the package's backup record first.
InstallResult install_package(const Context& context, const std::string& name, const std::string& version);

}  // namespace kestrine
