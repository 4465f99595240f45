/*
 * Turns the service's result structs into JSON through to_json overloads, which nlohmann::json
 * finds by argument-dependent lookup when such a value is assigned or nested in another. Each
 * overload assigns to the whole of `j`, so whatever it held before is gone. The path lists of a
 * verify answer first pass through two helpers that make any byte string fit for JSON text.
 * Nothing here keeps state, so the overloads can run in any order.
 */
#include "service/answers.h"

#include "service/json_optional.h"

#include "base/text.h"

namespace kestrine {
namespace {

/// A path as verify lists it. UTF-8 paths are written as they are. Any
/// other (and one that starts with "./", which a walk never lists) is
/// written as "./" followed by the path with "\" doubled and each byte that
/// is not part of UTF-8 as \xNN, so the client can always get the bytes back.
std::string path_text(const std::string& bytes) {
    // The plain form never starts with "./", so that prefix alone tells a reader to undo the
    // escapes: the valid path "./a" becomes "././a".
    if (is_valid_utf8(bytes) && bytes.rfind("./", 0) != 0) return bytes;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "./";
    for (std::size_t k = 0; k < bytes.size();) {
        const std::size_t length = valid_sequence_length(bytes, k);
        if (length == 0) {
            // Unsigned first: where char is signed, a byte from 0x80 up would shift to a negative
            // index into kHex.
            const unsigned char c = static_cast<unsigned char>(bytes[k++]);
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            continue;
        }
        // Looking at the first byte is enough, since in UTF-8 a backslash is a sequence of its
        // own. Undoubled, a name holding the four characters \xff would read back as the single
        // byte FF.
        if (bytes[k] == '\\') out.push_back('\\');
        out.append(bytes, k, length);
        k += length;
    }
    return out;
}

// An absent list stays absent and an empty one stays empty, so the two remain distinct in the
// answer.
std::optional<std::vector<std::string>> path_texts(const std::optional<std::vector<std::string>>& paths) {
    if (!paths) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(paths->size());
    for (const std::string& p : *paths) texts.push_back(path_text(p));
    return texts;
}

}  // namespace

void to_json(nlohmann::json& j, const AuditResult& a) {
    j = {{"packageName", a.packageName},
         {"severity", a.severity},
         {"vulnerability", a.vulnerability},
         {"description", a.description}};
}

void to_json(nlohmann::json& j, const ServiceHealth& s) {
    j = {{"name", s.name}, {"status", s.status}, {"pid", s.pid}, {"reason", s.reason}};
}

void to_json(nlohmann::json& j, const HealthCheckResult& h) {
    j = {{"healthy", h.healthy}, {"services", h.services}};
}

void to_json(nlohmann::json& j, const InstallResult& r) {
    // The keys are literals apart from the field names (package_name goes out as "packageName"),
    // so renaming a field leaves the answer as it was, while editing a literal changes what
    // clients see.
    j = {{"success", r.success},
         {"version", r.version},
         {"previous_version", r.previous_version},
         {"message", r.message},
         {"packageName", r.package_name},
         {"installed_version", r.installed_version},
         {"changed", r.changed},
         {"error_kind", r.error_kind}};
}

void to_json(nlohmann::json& j, const PackageInfo& p) {
    j = {{"name", p.name},
         {"version", p.version},
         {"installed", p.installed},
         {"service", p.service}};
}

void to_json(nlohmann::json& j, const OutdatedRow& row) {
    j = {{"packageName", row.package_name}, {"installed", row.installed}, {"declared", row.declared},
         {"latest", row.latest},            {"wanted", row.wanted},       {"outdated", row.outdated},
         {"error", row.error},              {"error_kind", row.error_kind}};
}

void to_json(nlohmann::json& j, const BundleSize& b) {
    j = {{"packageName", b.packageName}, {"version", b.version}, {"distSizeBytes", b.distSizeBytes}, {"fileCount", b.fileCount}};
}

void to_json(nlohmann::json& j, const InstalledPackageInfo& i) {
    j = {{"packageName", i.packageName},
         {"version", i.version},
         {"distSizeBytes", i.distSizeBytes},
         {"installedAt", i.installedAt}};
}

void to_json(nlohmann::json& j, const RollbackResult& r) {
    j = {{"success", r.success},
         {"previous_version", r.previous_version},
         {"current_version", r.current_version},
         {"message", r.message},
         {"packageName", r.package_name},
         {"installed_version", r.installed_version},
         {"changed", r.changed},
         {"error_kind", r.error_kind}};
}

void to_json(nlohmann::json& j, const RemoveResult& r) {
    j = {{"success", r.success},
         {"previous_version", r.previous_version},
         {"message", r.message},
         {"packageName", r.package_name},
         {"installed_version", r.installed_version},
         {"changed", r.changed},
         {"error_kind", r.error_kind}};
}

void to_json(nlohmann::json& j, const RollbackTarget& t) {
    j = {{"packageName", t.package_name},
         {"version", t.version},
         {"declared", t.declared},
         {"installed", t.installed},
         {"declared_after", t.declared_after}};
}

void to_json(nlohmann::json& j, const VerifyResult& v) {
    j = {{"packageName", v.packageName},
         {"version", v.version},
         {"success", v.success},
         {"distExists", v.distExists},
         {"checksum", v.checksum},
         {"message", v.message},
         {"intact", v.intact},
         {"modified", path_texts(v.modified)},
         {"missing", path_texts(v.missing)},
         {"added", path_texts(v.added)},
         {"changed_files", v.changed_files}};
    // Written only then: an answer with a readable baseline or none at all
    // has the members it always had.
    if (v.baselineUnreadable) j["baseline"] = "unreadable";
}

void to_json(nlohmann::json& j, const RecordBaselineResult& r) {
    j = {{"success", r.success}, {"packageName", r.packageName}, {"files", r.files}, {"message", r.message}};
}

// Without this overload in view, nlohmann::json writes an enum as its number. None becomes null,
// so the key stays in the object.
void to_json(nlohmann::json& j, ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None: j = nullptr; return;
        case ErrorKind::NotFound: j = "not_found"; return;
        case ErrorKind::Network: j = "network"; return;
        case ErrorKind::Invalid: j = "invalid"; return;
        case ErrorKind::Locked: j = "locked"; return;
        case ErrorKind::Stopped: j = "stopped"; return;
        case ErrorKind::Killed: j = "killed"; return;
        case ErrorKind::RestoreFailed: j = "restore_failed"; return;
        case ErrorKind::NoBackup: j = "no_backup"; return;
        case ErrorKind::Failed: j = "failed"; return;
    }
    // Reached by a value that matches no case. With no default label above, a compiler can still
    // warn about an enumerator left out.
    j = "failed";
}

}  // namespace kestrine
