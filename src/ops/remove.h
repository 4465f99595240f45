// Removing one package.
#pragma once

#include "change/error_kind.h"
#include "root/install_root.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

/// The outcome of removing one package.
struct RemoveResult {
    bool success = false;
    std::string message;
    /// The version the remove took out (or, when it failed, would have): the
    /// one unpacked, else the one the lockfile resolves, else the root
    /// manifest's range without "^" and "~". Absent when the package was
    /// neither declared nor unpacked, and for a refused name.
    std::optional<std::string> previous_version;
    ErrorKind error_kind = ErrorKind::None;  ///< why it failed
    std::string package_name{};              ///< the package asked for
    std::optional<std::string> installed_version{};  ///< on disk once it was over
    bool changed = false;                    ///< as for InstallResult
};

/// Runs `bun remove NAME` as a change. When the root declared the package,
/// its backup record is to say the version removed, so that a rollback puts
/// it back. A package neither declared nor unpacked is not installed: that
/// is a success that changed nothing, and nothing runs.
RemoveResult remove_package(const Context& context, const std::string& name);

}  // namespace kestrine
