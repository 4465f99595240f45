// Package verification: layout checks and the main file's checksum.
#pragma once

#include "lib/install_root.h"
#include "lib/json_optional.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kestrine {

struct VerifyResult {
    std::string packageName;  ///< exactly as requested
    std::string version;      ///< the package manifest's "version", or "unknown"
    bool success = false;     ///< the checksum was computed
    bool distExists = false;  ///< "dist" is a directory
    std::optional<std::string> checksum;  ///< SHA-256, 64 lowercase hex digits
    std::string message;
};
void to_json(nlohmann::json& j, const VerifyResult& v);

VerifyResult verify_package(const Context& context, const std::string& name);

/// True for a relative path none of whose components is "..".
bool stays_inside(const std::string& relative);

}  // namespace kestrine
