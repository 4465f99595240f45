// Rollback: back to the version a package's last install replaced.
#pragma once

#include "lib/install_root.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kestrine {

/// The outcome of a rollback. No member is ever absent.
struct RollbackResult {
    bool success = false;
    std::string previous_version;  ///< installed when the rollback began, or "unknown"
    std::string current_version;   ///< installed when it ended, as far as known, or "unknown"
    std::string message;
    std::string package_name;                     ///< the package asked for
    std::optional<std::string> installed_version;  ///< on disk once it was over
    bool changed = false;                          ///< as for InstallResult
};
void to_json(nlohmann::json& j, const RollbackResult& r);

/// Reinstalls the version in the package's backup record.
RollbackResult rollback_package(const Context& context, const std::string& name);

}  // namespace kestrine
