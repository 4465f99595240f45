// Rollback: back to the version a package's last install replaced.
#pragma once

#include "change/error_kind.h"
#include "root/install_root.h"


#include <optional>
#include <string>

namespace kestrine {

/// The outcome of a rollback. No member is ever absent.
struct RollbackResult {
    bool success = false;
    std::string previous_version;  ///< installed when the rollback began, or "unknown"
    std::string current_version;   ///< installed when it ended, as far as known, or "unknown"
    std::string message;
    ErrorKind error_kind = ErrorKind::None;        ///< why it failed
    std::string package_name{};                   ///< the package asked for
    std::optional<std::string> installed_version{};  ///< on disk once it was over
    bool changed = false;                          ///< as for InstallResult
};

/// What a rollback of a package would go to, and where it stands now.
struct RollbackTarget {
    std::string package_name;
    std::optional<std::string> version;    ///< the backup record's version: what a rollback installs
    std::optional<std::string> declared;   ///< the root manifest's entry, as written
    std::optional<std::string> installed;  ///< the version on disk
    /// What the root manifest would declare after the rollback: the entry
    /// kept with the recorded version's lockfile when that still fits (the
    /// rollback puts it back), else the recorded version itself.
    std::optional<std::string> declared_after;
};

/// Reads the rollback target without taking the lock or running anything.
/// A name that is not a registry package name is never looked up: all null.
RollbackTarget read_rollback_target(const Context& context, const std::string& name);

/// Reinstalls the version in the package's backup record.
RollbackResult rollback_package(const Context& context, const std::string& name);

}  // namespace kestrine
