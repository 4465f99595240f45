/*
 * Runs a package manager's audit in the install root and turns its JSON report into a flat list of
 * findings. audit_packages picks the tool and hands its decoded output to parse_audit_output,
 * which walks the two report sections it knows and builds each entry through finding. Severities
 * pass through to_lower_unicode on the way, so later comparisons need not care about case.
 */
#include "lib/audit.h"

#include "lib/files.h"
#include "lib/process.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "protocol/json_reader.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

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

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // Pure ASCII needs no locale or decoding: 'K' is 75 - 65 + 97 = 107, 'k'.
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    // The built-in C.UTF-8 locale carries the Unicode simple mappings; the
    // two context- or length-changing mappings are applied here.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const std::u32string cps = decode_utf8(text);
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const char32_t cp = cps[k];
        if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
            append_utf8(out, U'i');
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
            const auto cased = [&](std::size_t i) { return utf8 && iswalpha_l(static_cast<wint_t>(cps[i]), utf8); };
            // A sigma ends a word when a letter precedes it and none follows: the last one in
            // "ΟΔΟΣ" becomes U+03C2, while one standing alone becomes U+03C3.
            const bool final_form = k > 0 && cased(k - 1) && !(k + 1 < cps.size() && cased(k + 1));
            append_utf8(out, final_form ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
        }
    }
    return out;
}

void to_json(nlohmann::json& j, const AuditResult& a) {
    // nlohmann::json finds this by argument-dependent lookup, so it must stay in the namespace of
    // AuditResult. A list of pairs that each start with a string becomes an object.
    j = {{"packageName", a.packageName},
         {"severity", a.severity},
         {"vulnerability", a.vulnerability},
         {"description", a.description}};
}

std::vector<AuditResult> parse_audit_output(std::string_view report) {
    const protocol::JsonReadResult doc = protocol::read_json_document(report);
    if (!doc.value) {
        KLOG(Error, "Failed to parse audit output: " + doc.error);
        return {};
    }
    std::vector<AuditResult> findings;
    if (!doc.value->is_object()) return findings;
    const auto advisories = doc.value->find("advisories");
    // Both sections are optional, and a report holding both yields the advisories first. A section
    // of another JSON type is skipped.
    if (advisories != doc.value->end() && advisories->is_object()) {
        // Object members are kept in ascending byte order of their keys.
        for (const auto& [key, value] : advisories->items()) findings.push_back(finding(value, "module_name"));
    }
    const auto vulnerabilities = doc.value->find("vulnerabilities");
    if (vulnerabilities != doc.value->end() && vulnerabilities->is_array()) {
        for (const auto& value : *vulnerabilities) findings.push_back(finding(value, "name"));
    }
    return findings;
}

std::vector<AuditResult> audit_packages(const Context& context) {
    KLOG(Info, "Running security audit");
    ProcessOutcome run = run_process("bun", {"audit", "--json"}, context.install_root);
    if (!run.succeeded()) {
        run = run_process("npm", {"audit", "--json"}, context.install_root);
        // Only a failure to start ends the audit here, because npm audit also exits nonzero when
        // it finds vulnerabilities, and that report must still be parsed.
        if (run.kind == ProcessOutcome::Kind::NotStarted) {
            KLOG(Error, "Failed to run audit command");
            return {};
        }
    }
    return parse_audit_output(decode_utf8_lossy(run.out));
}

}  // namespace kestrine
