// The inventory: the package directories of the scope.
#pragma once

#include "lib/install_root.h"
#include "lib/json_optional.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrine {

/// One installed scoped package.
struct PackageInfo {
    std::string name;                    ///< "@tavrin/" + directory name
    std::string version;                 ///< manifest "version", or "unknown"
    bool installed = true;               ///< always true when listed
    std::optional<std::string> service;  ///< the directory name
};
void to_json(nlohmann::json& j, const PackageInfo& p);

/// Every directory (or link to one) in the scope directory, in listing
/// order. Never fails: problems leave entries out or give "unknown".
std::vector<PackageInfo> list_packages(const Context& context);

/// The "version" of the package manifest at `path`, or "unknown".
std::string manifest_version(const std::string& path);
/// The same rule for a manifest already read (absent: unreadable).
std::string manifest_version(const std::optional<nlohmann::json>& manifest);

}  // namespace kestrine
