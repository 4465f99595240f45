// The security audit: the package manager's report, flattened to findings.
#pragma once

#include "root/install_root.h"

#include <nlohmann/json.hpp>

#include <optional>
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

/// The findings of a report, read by its shape: the "advisories" object
/// and/or "vulnerabilities" array; else npm's versioned report (an
/// "auditReportVersion" and a "vulnerabilities" object); else a map of
/// package name to an array of advisories. Anything else has none.
std::vector<AuditResult> findings_of(const nlohmann::json& report);

/// findings_of() for report text. Text that is not one JSON document gives
/// none and an error log line.
std::vector<AuditResult> parse_audit_output(std::string_view report);

/// An audit's findings, or, when no report could be had, what each tool
/// said instead.
struct AuditOutcome {
    std::optional<std::vector<AuditResult>> findings;
    std::string failure;
};

/// Runs `bun audit --json` in the install root and uses its report; when bun
/// gives none, runs `npm audit --json` and uses its report. Neither giving a
/// report is a failure, never an empty list.
AuditOutcome audit_packages(const Context& context);

}  // namespace kestrine
