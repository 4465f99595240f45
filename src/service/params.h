// The parameter rules shared by every method that needs a package name.
#pragma once

#include "protocol/messages.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace kestrine::service {

/// The parameters of a package method.
struct PackageParams {
    std::string name;
    std::string version;  // "latest" unless the method reads a string "version"
};

enum class VersionParam { Ignored, ReadOrLatest };

/// Applies the conventions in order: no params gives -32602 "Missing
/// params"; params that are not an object with a string "packageName" give
/// -32602 "Missing packageName". With ReadOrLatest, a string "version" is
/// taken as given and anything else means "latest".
std::variant<PackageParams, protocol::ResponseEnvelope> package_params(const protocol::Request& request,
                                                                       VersionParam version);

}  // namespace kestrine::service

namespace kestrine::service {

/// The change methods' (install, update, updateAll, rollback, remove)
/// optional "lockTimeout": how many seconds to wait for
/// another package-manager run before giving up. Anything but a
/// non-negative number means no limit.
std::optional<std::chrono::milliseconds> lock_timeout_param(const protocol::Request& request);

}  // namespace kestrine::service
