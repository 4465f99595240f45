// Package verification: layout checks and the main file's checksum.
#pragma once

#include "lib/install_root.h"
#include "lib/json_optional.h"

#include <nlohmann/json.hpp>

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
    /// Whether the package's files are as its baseline recorded them; absent
    /// (null) when it has no baseline. The lists (at most kMaxListed paths
    /// each) and the count are absent with it.
    std::optional<bool> intact;
    std::optional<std::vector<std::string>> modified, missing, added;
    std::optional<std::size_t> changed_files;
};
void to_json(nlohmann::json& j, const VerifyResult& v);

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
void to_json(nlohmann::json& j, const RecordBaselineResult& r);
RecordBaselineResult record_package_baseline(const Context& context, const std::string& name);

/// True for a relative path none of whose components is "..".
bool stays_inside(const std::string& relative);

}  // namespace kestrine
