// Which version of a package the root manifest declares.
#pragma once

#include "lib/install_root.h"

#include <optional>
#include <string>

namespace kestrine {

/// The root manifest's "dependencies" entry for `name` with its leading "^"
/// and "~" markers removed; absent when the manifest is missing, unreadable
/// or malformed, or does not declare the package as a string. Read afresh on
/// every call.
std::optional<std::string> get_installed_version(const Context& context, const std::string& name);

}  // namespace kestrine
