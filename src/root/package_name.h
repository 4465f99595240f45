// Package names and versions: what a client may ask the package manager to
// install is a package from the registry, by name and version range, and
// nothing else. Paths, URLs, git hosts, aliases and option-like texts are
// refused here, before any child runs or any record is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

/// An optional "@scope/" then a name; scope and name made of ASCII letters,
/// digits and "-._~", neither empty nor starting with ".", "_" or "-"; at
/// most 214 bytes in all.
bool is_registry_package_name(std::string_view name);

/// Letters, digits, spaces and ".-+^~<>=|*": every version, range and tag
/// (and the empty text), but no path, URL, alias or protocol.
bool is_registry_version(std::string_view version);

/// The refusal message for a name that is not a registry package name,
/// logged at error level; absent when the name may be used.
std::optional<std::string> refuse_package_name(std::string_view name);

/// The same for a version.
std::optional<std::string> refuse_version(std::string_view version);

/// True for a relative path none of whose components is "..".
bool stays_inside(const std::string& relative);

/// The package's main file, relative to its directory: the manifest's
/// "main" when it is a path inside the package by its words (not absolute,
/// no ".."), else dist/index.js.
std::string main_file_path(const std::optional<std::string>& main);

}  // namespace kestrine
