// Rollback: back to the version a package's last install replaced.
#pragma once

#include "lib/install_root.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrine {

/// The outcome of a rollback. No member is ever absent.
struct RollbackResult {
    bool success = false;
    std::string previous_version;  ///< installed when the rollback began, or "unknown"
    std::string current_version;   ///< installed when it ended, as far as known, or "unknown"
    std::string message;
};
void to_json(nlohmann::json& j, const RollbackResult& r);

/// Reinstalls the version in the package's backup record.
RollbackResult rollback_package(const Context& context, const std::string& name);

}  // namespace kestrine
