// Installing one package.
#pragma once

#include "lib/install_root.h"
#include "lib/json_optional.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kestrine {

/// The outcome of installing or updating one package.
struct InstallResult {
    bool success = false;
    std::string version;                          ///< what the operation reports (see install/update)
    std::optional<std::string> previous_version;  ///< installed before; absent when it was not
    std::string message;
};
void to_json(nlohmann::json& j, const InstallResult& r);

/// Installs `name` at `version` ("latest" asks for the newest), saving the
/// version it replaces in the package's backup record first.
InstallResult install_package(const Context& context, const std::string& name, const std::string& version);

}  // namespace kestrine
