// The size and install-info reports over every listed package.
#pragma once

#include "root/install_root.h"


#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrine {

/// One package's bundle size.
struct BundleSize {
    std::string packageName;
    std::string version;
    std::uint64_t distSizeBytes = 0;
    std::uint32_t fileCount = 0;
};

/// One package's version, "dist" size and install time.
struct InstalledPackageInfo {
    std::string packageName;
    std::string version;
    std::optional<std::uint64_t> distSizeBytes;  ///< absent when there is no "dist"
    std::optional<std::string> installedAt;      ///< package.json modification time
};

/// Measures "dist", else "src", else the whole package directory when it
/// holds a top-level ".ts" entry whose name does not contain "target".
std::vector<BundleSize> bundle_sizes(const Context& context);

std::vector<InstalledPackageInfo> installed_info(const Context& context);

}  // namespace kestrine
