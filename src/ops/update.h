// Updating one or every installed package to its latest version.
#pragma once

#include "ops/install.h"

#include <vector>

namespace kestrine {

/// Runs `bun add <name>` (never with a version). `version` is the newly
/// declared version ("latest" when none is declared) or "unknown" on failure.
InstallResult update_package(const Context& context, const std::string& name);

/// Updates every listed package in listing order; one failure does not stop
/// the others.
std::vector<InstallResult> update_all(const Context& context);

}  // namespace kestrine
