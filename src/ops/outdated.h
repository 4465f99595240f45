// What the registry offers beside what is installed: read-only, so that a
// caller can tell what a change would do before making it.
#pragma once

#include "change/error_kind.h"
#include "root/install_root.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine {

/// One package, as installed and as the registry offers it.
struct OutdatedRow {
    std::string package_name;
    std::optional<std::string> installed;  ///< the version on disk
    std::optional<std::string> declared;   ///< the root manifest's entry, as written
    std::optional<std::string> latest;     ///< the registry's "latest" tag: what `bun add NAME` installs
    std::optional<std::string> wanted;     ///< the registry's version for the version asked about
    bool outdated = false;                 ///< latest is known and is not what is on disk
    std::optional<std::string> error;      ///< why the registry could not tell
    ErrorKind error_kind = ErrorKind::None;
};

/// What the registry says of a package: its versions and tags.
struct RegistryPackage {
    std::map<std::string, std::string> dist_tags;
    std::set<std::string> versions;
};

/// Reads the metadata `bun info NAME --json` prints; absent when it is not
/// that.
std::optional<RegistryPackage> parse_registry_package(std::string_view json);

/// Asks the registry (through `bun info`, in the install root, so that its
/// bunfig.toml decides which registry) about `name`, or about every listed
/// package when `name` is absent. With `version` (one package only), also
/// what the registry holds for it: that exact version, or the version of a
/// tag. Several packages are looked up at once (a few `bun info` children
/// at a time, each with its own time limit); the rows keep the listing's
/// order. Takes no lock and changes nothing.
std::vector<OutdatedRow> check_outdated(const Context& context, const std::optional<std::string>& name,
                                        const std::optional<std::string>& version);

}  // namespace kestrine
