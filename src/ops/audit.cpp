#include "ops/audit.h"

#include "root/json_files.h"
#include "os/files.h"
#include "os/process.h"
#include "base/text.h"
#include "logging/logger.h"
#include "protocol/json_reader.h"

#include <set>

namespace kestrine {
namespace {

AuditResult finding(const nlohmann::json& value, const char* name_member) {
    const auto severity = string_member(value, "severity");
    return {string_member(value, name_member).value_or("unknown"),
            severity ? to_lower_unicode(*severity) : "unknown",
            string_member(value, "title").value_or("unknown"),
            string_member(value, "url").value_or("No description available")};
}

}  // namespace

std::vector<AuditResult> findings_of(const nlohmann::json& report) {
    std::vector<AuditResult> findings;
    if (!report.is_object()) return findings;
    const auto advisories = report.find("advisories");
    const auto vulnerabilities = report.find("vulnerabilities");
    const bool has_advisories = advisories != report.end();
    const bool has_vulnerabilities = vulnerabilities != report.end();

    if ((has_advisories && advisories->is_object()) || (has_vulnerabilities && vulnerabilities->is_array())) {
        if (has_advisories && advisories->is_object()) {
            // Object members are kept in ascending byte order of their keys.
            for (const auto& [key, value] : advisories->items()) findings.push_back(finding(value, "module_name"));
        }
        if (has_vulnerabilities && vulnerabilities->is_array()) {
            for (const auto& value : *vulnerabilities) findings.push_back(finding(value, "name"));
        }
        return findings;
    }

    if (report.contains("auditReportVersion") && has_vulnerabilities && vulnerabilities->is_object()) {
        // npm's report: one entry per affected package, whose "via" holds
        // the advisories themselves (objects) and the names of the packages
        // it is affected through (strings, which add nothing).
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& [key, entry] : vulnerabilities->items()) {
            const auto via = entry.is_object() ? entry.find("via") : entry.end();
            if (!entry.is_object() || via == entry.end() || !via->is_array()) continue;
            for (const auto& advisory : *via) {
                if (!advisory.is_object()) continue;
                AuditResult found = finding(advisory, "name");
                if (!string_member(advisory, "name")) found.packageName = key;
                const auto source = advisory.find("source");
                if (source != advisory.end() && !seen.insert({found.packageName, source->dump()}).second) continue;
                findings.push_back(std::move(found));
            }
        }
        return findings;
    }

    if (has_advisories || has_vulnerabilities) return findings;
    for (const auto& [key, value] : report.items()) {
        if (!value.is_array()) return {};
    }
    // bun's report: package name to its advisories.
    for (const auto& [key, advisories_of_package] : report.items()) {
        for (const auto& advisory : advisories_of_package) {
            AuditResult found = finding(advisory, "name");
            found.packageName = key;
            findings.push_back(std::move(found));
        }
    }
    return findings;
}

std::vector<AuditResult> parse_audit_output(std::string_view report) {
    const protocol::JsonReadResult doc = protocol::read_json_document(report);
    if (!doc.value) {
        KLOG(Error, "Failed to parse audit output: " + doc.error);
        return {};
    }
    return findings_of(*doc.value);
}

namespace {

/// An audit report is parsed whole, so its standard output is kept whole up
/// to the size of the largest JSON file the service reads; a large tree's
/// report passes the 1 MiB kept of other output.
constexpr std::size_t kMaxAuditReportBytes = kMaxJsonFileBytes;

/// bun's report when it gave one: exit status 0, or 1 (advisories found)
/// with a non-empty object of arrays on standard output.
std::optional<nlohmann::json> bun_report(const ProcessOutcome& run, const protocol::JsonReadResult& doc) {
    if (run.kind != ProcessOutcome::Kind::Exited || !doc.value) return std::nullopt;
    if (run.code == 0) return doc.value;
    if (run.code != 1 || !doc.value->is_object() || doc.value->empty()) return std::nullopt;
    for (const auto& [key, value] : doc.value->items()) {
        if (!value.is_array()) return std::nullopt;
    }
    return doc.value;
}

std::string describe_bun(const ProcessOutcome& run, const protocol::JsonReadResult& doc) {
    if (run.kind == ProcessOutcome::Kind::Exited && run.code == 0) {
        return "bun audit printed no valid JSON: " + doc.error;
    }
    return describe_failed_run("bun audit", run);
}

/// npm's own account of why it gave no report: its error code and summary,
/// or its message.
std::string describe_npm(const ProcessOutcome& run, const protocol::JsonReadResult& doc) {
    std::string text = describe_run("npm audit", run);
    if (run.kind == ProcessOutcome::Kind::NotStarted || run.kind == ProcessOutcome::Kind::Lost) return text;
    if (!doc.value || !doc.value->is_object()) return text + ": no report";
    const auto error = doc.value->find("error");
    const auto code = error != doc.value->end() ? string_member(*error, "code") : std::nullopt;
    const auto summary = error != doc.value->end() ? string_member(*error, "summary") : std::nullopt;
    const auto message = string_member(*doc.value, "message");
    if (code) text += ": " + *code;
    if (summary && !summary->empty()) {
        text += (code ? " " : ": ") + *summary;
    } else if (message) {
        text += ": " + *message;
    }
    return text;
}

/// What bun says of packages it left out: a registry that did not answer the
/// audit request skips the packages that resolve there, with a warning on
/// standard error and nothing in the report ("warn: http://r did not answer
/// the audit request (404); skipped @tavrin/agent"). Each such line, as
/// written.
std::vector<std::string> skipped_by_bun(std::string_view err) {
    std::vector<std::string> lines;
    for (const std::string_view line : lines_of(err)) {
        if (line.find("did not answer the audit request") != std::string_view::npos &&
            line.find("skipped ") != std::string_view::npos) {
            std::string_view text = line;
            if (text.starts_with("warn: ")) text.remove_prefix(6);
            lines.push_back(decode_utf8_lossy(text));
        }
    }
    return lines;
}

bool is_report(const nlohmann::json& doc) {
    return doc.is_object() &&
           (doc.contains("auditReportVersion") || doc.contains("advisories") || doc.contains("vulnerabilities"));
}

}  // namespace

AuditOutcome audit_packages(const Context& context) {
    KLOG(Info, "Running security audit");
    const ProcessOutcome bun = context.children->run({"bun", {"audit", "--json"}, context.install_root, -1, kMaxAuditReportBytes});
    const protocol::JsonReadResult bun_doc = protocol::read_json_document(decode_utf8_lossy(bun.out));
    if (auto report = bun_report(bun, bun_doc)) {
        // A report that leaves packages out would read as clean for them:
        // the audit did not cover them, and says so instead.
        const std::vector<std::string> skipped = skipped_by_bun(decode_utf8_lossy(bun.err));
        if (skipped.empty()) return {findings_of(*report), {}};
        std::string failure = "not every package was audited: ";
        for (std::size_t k = 0; k < skipped.size(); ++k) failure += (k ? "; " : "") + skipped[k];
        failure += ". Point the scope's registry (or [install] registry) at a registry that serves the audit "
                   "endpoint; see \"Audit coverage\" in the protocol reference";
        KLOG(Error, "Security audit incomplete: " + failure);
        return {std::nullopt, std::move(failure)};
    }
    std::string failure = describe_bun(bun, bun_doc);
    // bun exiting 0 with text that is no report is bun's answer; npm is not
    // asked to second-guess it.
    if (bun.kind != ProcessOutcome::Kind::Exited || bun.code != 0) {
        const ProcessOutcome npm = context.children->run({"npm", {"audit", "--json"}, context.install_root, -1, kMaxAuditReportBytes});
        const protocol::JsonReadResult npm_doc = protocol::read_json_document(decode_utf8_lossy(npm.out));
        if (npm.kind != ProcessOutcome::Kind::NotStarted && npm_doc.value && is_report(*npm_doc.value)) {
            return {findings_of(*npm_doc.value), {}};
        }
        failure += "; " + describe_npm(npm, npm_doc);
    }
    KLOG(Error, "Security audit could not run: " + failure);
    return {std::nullopt, std::move(failure)};
}

}  // namespace kestrine
