// Which version of a package the root manifest declares: what the root asks
// for, not what is unpacked (that is unpacked_version, node_modules.h).
#pragma once

#include "root/install_root.h"

#include <optional>
#include <string>

namespace kestrine {

/// The root manifest's "dependencies" entry for `name` with its leading "^"
/// and "~" markers removed; absent when the manifest is missing, unreadable
/// or malformed, or does not declare the package as a string. Read afresh on
/// every call.
std::optional<std::string> get_installed_version(const Context& context, const std::string& name);

/// The root manifest's "dependencies" entry for `name` as it stands, markers
/// and all; absent as for get_installed_version.
std::optional<std::string> declared_range(const Context& context, const std::string& name);

/// Whether a declared range pins one exact version ("2.0.0", "1.0.0-beta.1",
/// "1.0.0+build"), rather than a range, a tag or anything else.
bool is_exact_version(const std::string& range);

}  // namespace kestrine
