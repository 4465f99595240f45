// The inventory: the package directories of the scope.
#pragma once

#include "root/install_root.h"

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
    /// The directory's name as its bytes, for finding it again (`name` and
    /// `service` show invalid UTF-8 as U+FFFD). Not part of the answer.
    std::string dir_name;

    /// The package directory relative to the install root.
    std::string relative_dir() const;
};

/// Every directory (or link to one that stays inside the install root) in
/// the scope directory, in listing order. Never fails: problems leave
/// entries out or give "unknown". Nothing is read through a link that
/// leaves the install root.
std::vector<PackageInfo> list_packages(const Context& context);

/// The "version" of a package manifest (absent: unreadable), or "unknown".
std::string manifest_version(const std::optional<nlohmann::json>& manifest);

}  // namespace kestrine
