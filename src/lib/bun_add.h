// The one way the service runs the package manager to add a package.
#pragma once

#include "lib/install_root.h"
#include "lib/root_lock.h"

#include <string>

namespace kestrine {

/// How a `bun add` run ended.
struct AddOutcome {
    enum class Kind { NotRun, Failed, Succeeded };
    Kind kind;
    std::string text;  // NotRun: the error text; Failed: bun's standard error

    /// The client-facing message of a run that did not succeed.
    std::string message() const;
};

/// Runs `bun add <package_argument>` in the install root and waits for it.
///
/// The run is contained: the root manifest and the lockfile are kept first,
/// and a run that does not succeed and changed either gets both put back
/// and node_modules re-synced with them (`bun install --frozen-lockfile`),
/// so that a failure leaves the install root as it was. When that cannot be
/// done, the outcome's text ends with "; the install root could not be
/// restored: " and the reason.
///
/// The install root lock's descriptor is handed to the children, so that the
/// lock lasts as long as the package manager does; a lock whose wait was
/// cut short by a stop signal runs nothing (not run).
/// With `exact`, the package manager is asked to declare the version it
/// resolves exactly (`bun add --exact`), so that a pin stays a pin.
AddOutcome run_bun_add(const Context& context, const std::string& package_argument, const InstallRootLock& lock,
                       bool exact = false);

}  // namespace kestrine
