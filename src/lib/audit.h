// The security audit: the package manager's report, flattened to findings.
#pragma once

#include "lib/install_root.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kestrine {

struct AuditResult {
    std::string packageName;    ///< "unknown" when the report names none
    std::string severity;       ///< lower-cased, or "unknown"
    std::string vulnerability;  ///< the finding's title, or "unknown"
    std::string description;    ///< the finding's "url", or "No description available"
};
void to_json(nlohmann::json& j, const AuditResult& a);

/// Findings of "advisories" (an object, in ascending key order, named by
/// "module_name") then "vulnerabilities" (an array, named by "name"). Text
/// that is not one JSON document gives none and an error log line.
std::vector<AuditResult> parse_audit_output(std::string_view report);

/// Runs `bun audit --json` in the install root, or `npm audit --json` when
/// bun cannot start or fails, and parses the report.
std::vector<AuditResult> audit_packages(const Context& context);

/// Unicode lower-case mapping of UTF-8 text.
std::string to_lower_unicode(std::string_view text);

}  // namespace kestrine
