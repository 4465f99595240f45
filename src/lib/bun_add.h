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
/// The install root lock's descriptor is handed to the child, so that the
/// lock lasts as long as the package manager does; a lock whose wait was
/// cut short by a stop signal runs nothing (not run).
AddOutcome run_bun_add(const Context& context, const std::string& package_argument, const InstallRootLock& lock);

}  // namespace kestrine
