// What the operator command reads of the service's answers, as plain values.
// Each reader checks the type of each value as it reads it, so a verb never
// meets one it did not expect; a member's name is spelled only in its reader.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrine::cli {

/// Where a result is not what the command reads, in words: a value of another
/// type ("result.services[0].pid is a string, not a non-negative integer"),
/// or text that is not UTF-8.
struct Unexpected {
    std::string where;
};

/// A result read into `T`, or where it is not what the command reads.
template <typename T>
using Answer = std::variant<T, Unexpected>;

// A member that is missing, or null where the service may send null, reads
// as absent (shown as "-"); a member that is there must have the type read.
// Members the command does not read may be anything.

/// list: a package the install root declares.
struct ListedPackage {
    std::optional<std::string> name, version, service;
    std::optional<bool> installed;
};
Answer<std::vector<ListedPackage>> read_list(const nlohmann::json& result);

/// install and update, and each row of updateAll.
struct ChangeResult {
    std::optional<bool> success;
    std::optional<std::string> message;
    std::optional<std::string> version;  ///< as the root declares it
    std::optional<std::string> previous_version, installed_version;
    std::optional<bool> changed;
};
Answer<ChangeResult> read_change(const nlohmann::json& result);
Answer<std::vector<ChangeResult>> read_update_all(const nlohmann::json& result);
/// remove: a change result whose `version` may be null (nothing is declared
/// after it).
Answer<ChangeResult> read_remove(const nlohmann::json& result);

/// rollback.
struct RollbackResult {
    std::optional<bool> success;
    std::optional<std::string> message, previous_version, current_version, installed_version;
    std::optional<bool> changed;
};
Answer<RollbackResult> read_rollback(const nlohmann::json& result);

/// sizes: one bundle.
struct BundleSize {
    std::optional<std::string> package, version;
    std::optional<std::uint64_t> bytes, files;
};
Answer<std::vector<BundleSize>> read_sizes(const nlohmann::json& result);

/// installedInfo: one package.
struct InstalledPackage {
    std::optional<std::string> package, version;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> installed_at;  ///< RFC 3339, UTC
};
Answer<std::vector<InstalledPackage>> read_info(const nlohmann::json& result);

/// outdated: one package beside the registry.
struct RegistryVersion {
    std::optional<std::string> package, installed, latest;
    std::optional<bool> outdated;
    std::optional<std::string> error;  ///< why the registry could not tell
};
Answer<std::vector<RegistryVersion>> read_outdated(const nlohmann::json& result);

/// health: each package's service.
struct ServiceState {
    std::optional<std::string> name, status;
    std::optional<std::uint64_t> pid;
    std::optional<std::string> reason;  ///< why it could not be asked
};
struct Health {
    std::optional<bool> healthy;
    std::vector<ServiceState> services;
};
Answer<Health> read_health(const nlohmann::json& result);

/// verify: one package's files beside its baseline.
struct Verification {
    std::optional<bool> success;
    std::optional<std::string> message, package, version, checksum;
    std::optional<bool> intact;  ///< absent: no baseline, nothing compared
    std::vector<std::string> modified, missing, added;  ///< the first few paths of each
    std::optional<std::uint64_t> changed_files;
    std::optional<std::string> baseline;  ///< "unreadable": one is recorded but could not be read
};
Answer<Verification> read_verify(const nlohmann::json& result);

/// recordBaseline.
struct Recorded {
    std::optional<bool> success;
    std::optional<std::string> message;
};
Answer<Recorded> read_record_baseline(const nlohmann::json& result);

/// rollbackTarget: the version a rollback would go to.
struct Target {
    std::optional<std::string> version;
};
Answer<Target> read_rollback_target(const nlohmann::json& result);

/// audit: one finding.
struct Finding {
    std::optional<std::string> severity, package, vulnerability, description;
};
Answer<std::vector<Finding>> read_audit(const nlohmann::json& result);

}  // namespace kestrine::cli
