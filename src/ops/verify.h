// Package verification: layout checks and the main file's checksum.
#pragma once

#include "root/install_root.h"


#include <optional>
#include <string>
#include <vector>

namespace kestrine {

struct VerifyResult {
    std::string packageName;  ///< exactly as requested
    std::string version;      ///< the package manifest's "version", or "unknown"
    bool success = false;     ///< the checksum was computed
    bool distExists = false;  ///< "dist" is a directory
    std::optional<std::string> checksum;  ///< SHA-256, 64 lowercase hex digits
    std::string message;
    /// Whether the package's files, and those of the dependencies it loads,
    /// are as its baseline recorded them; absent (null) when it has no
    /// baseline, or one that cannot be read. The lists (at most kMaxListed
    /// paths each) and the count are absent with it.
    std::optional<bool> intact;
    std::optional<std::vector<std::string>> modified, missing, added;
    std::optional<std::size_t> changed_files;
    /// A baseline is recorded but could not be read (damaged, not a
    /// baseline, not readable), so nothing was compared: `intact` is null,
    /// and the answer says so rather than passing for a package without one.
    bool baselineUnreadable = false;
};

/// The most paths verify lists in each of modified, missing and added.
inline constexpr std::size_t kMaxListed = 100;

VerifyResult verify_package(const Context& context, const std::string& name);

/// The answer of "recordBaseline": the package's files recorded as they are
/// now, for a package installed before baselines were kept (or changed on
/// purpose since).
struct RecordBaselineResult {
    bool success = false;
    std::string packageName;
    std::optional<std::size_t> files;  ///< entries recorded
    std::string message;
};
RecordBaselineResult record_package_baseline(const Context& context, const std::string& name);

}  // namespace kestrine
