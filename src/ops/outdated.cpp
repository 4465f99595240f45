#include "ops/outdated.h"

#include "base/text.h"
#include "root/installed_version.h"
#include "ops/listing.h"
#include "root/package_name.h"
#include "change/change.h"
#include "root/node_modules.h"
#include "root/root_trust.h"
#include "logging/logger.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrine {

std::optional<RegistryPackage> parse_registry_package(std::string_view json) {
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    RegistryPackage package;
    if (const auto tags = doc.find("dist-tags"); tags != doc.end() && tags->is_object()) {
        for (const auto& [tag, version] : tags->items()) {
            if (version.is_string()) package.dist_tags.emplace(tag, version.get<std::string>());
        }
    }
    // A list of version texts, or an object keyed by them.
    if (const auto versions = doc.find("versions"); versions != doc.end()) {
        if (versions->is_array()) {
            for (const auto& v : *versions) {
                if (v.is_string()) package.versions.insert(v.get<std::string>());
            }
        } else if (versions->is_object()) {
            for (const auto& [v, _] : versions->items()) package.versions.insert(v);
        }
    }
    // Metadata of one version alone still names it.
    if (const auto v = doc.find("version"); v != doc.end() && v->is_string()) package.versions.insert(v->get<std::string>());
    if (package.dist_tags.empty() && package.versions.empty()) return std::nullopt;
    return package;
}

namespace {

/// How much of `bun info`'s standard output is kept: the metadata of a
/// package with a long history runs to megabytes, and a cut one is no JSON.
constexpr std::size_t kMetadataLimit = 64u << 20;
/// bun waits for a registry that accepted the connection and never answers
/// for as long as it takes; a question is not worth that.
constexpr std::chrono::seconds kLookupLimit{30};

/// "bun info exited with status 1: 404 Not Found: URL": how the run ended
/// and the first line it wrote on standard error.
std::string lookup_failure(const ProcessOutcome& run) {
    if (run.timed_out) return "bun info got no answer from the registry within " + std::to_string(kLookupLimit.count()) + " s";
    std::string text = describe_run("bun info", run);
    for (std::string_view line : lines_of(run.err)) {
        while (line.starts_with(' ')) line.remove_prefix(1);
        if (line.empty()) continue;
        text += ": " + decode_utf8_lossy(line);
        break;
    }
    return text;
}

/// A tag's shape: a letter, then letters, digits, ".", "-" or "_".
bool looks_like_tag(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text.front())) return false;
    for (const char c : text) {
        if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

void fail(OutdatedRow& row, std::string error, ErrorKind kind) {
    row.error = std::move(error);
    row.error_kind = kind;
}

/// How many `bun info` lookups run at once: each spends most of its time
/// waiting for the registry, so several overlap well, while a fleet's
/// registry is not sent more than a handful of questions at a time.
constexpr std::size_t kLookupsAtOnce = 12;

/// Why no package may be looked up in this install root: it does not
/// exist, or `bun` would read a bunfig.toml that others may have written
/// (not followed, as for a change). Asked once for all of a request's rows,
/// when the first of them gets that far.
class LookupRefusal {
public:
    explicit LookupRefusal(const Context& context) : context_(context) {}
    /// Fills in the refusal, if any, and says whether there was one.
    bool refuses(OutdatedRow& row) {
        if (!asked_) {
            asked_ = true;
            if (!is_directory(context_.install_root)) {
                error_ = "the install root " + context_.install_root + " does not exist";
            } else {
                error_ = refuse_untrusted_root(context_);
            }
        }
        if (error_) fail(row, *error_, ErrorKind::Failed);
        return error_.has_value();
    }

private:
    const Context& context_;
    bool asked_ = false;
    std::optional<std::string> error_;
};

/// The row as far as it goes without the registry: false when it is
/// answered already (a refused name or version, or a root that is not
/// looked up in).
bool prepare(const Context& context, OutdatedRow& row, const std::optional<std::string>& version, LookupRefusal& refusal) {
    if (auto refused = refuse_package_name(row.package_name)) {
        fail(row, std::move(*refused), ErrorKind::Invalid);
        return false;
    }
    row.declared = declared_range(context, row.package_name);
    row.installed = unpacked_version(context, row.package_name);
    if (version) {
        if (auto refused = refuse_version(*version)) {
            fail(row, std::move(*refused), ErrorKind::Invalid);
            return false;
        }
    }
    return !refusal.refuses(row);
}

ChildCommand lookup_of(const Context& context, const std::string& name) {
    return {"bun", {"info", name, "--json"}, context.install_root, -1, kMetadataLimit, nullptr, kLookupLimit};
}

/// The row completed with what `bun info` answered.
void take_answer(OutdatedRow& row, const ProcessOutcome& run, const std::optional<std::string>& version) {
    if (run.stopped) return fail(row, "Not asked: the service is stopping", ErrorKind::Stopped);
    if (!run.succeeded()) {
        ErrorKind kind = ErrorKind::Failed;
        if (run.timed_out) {
            kind = ErrorKind::Network;
        } else if (run.kind == ProcessOutcome::Kind::Exited) {
            kind = classify_package_manager_error(run.err);
        }
        return fail(row, lookup_failure(run), kind);
    }
    const std::optional<RegistryPackage> package = parse_registry_package(run.out);
    if (!package) return fail(row, "bun info printed no package metadata", ErrorKind::Failed);
    if (const auto latest = package->dist_tags.find("latest"); latest != package->dist_tags.end()) {
        row.latest = latest->second;
        row.outdated = row.installed != row.latest;
    }
    if (!version) return;
    if (is_exact_version(*version)) {
        if (package->versions.contains(*version)) row.wanted = *version;
    } else if (const auto tag = package->dist_tags.find(*version); tag != package->dist_tags.end()) {
        row.wanted = tag->second;
    } else if (!looks_like_tag(*version)) {
        return fail(row, "Not an exact version or a tag: " + *version, ErrorKind::Invalid);
    }
    if (!row.wanted) fail(row, "No version " + *version + " of " + row.package_name + " in the registry", ErrorKind::NotFound);
}

}  // namespace

std::vector<OutdatedRow> check_outdated(const Context& context, const std::optional<std::string>& name,
                                        const std::optional<std::string>& version) {
    std::vector<OutdatedRow> rows;
    // A version is only asked about for the one package named.
    const std::optional<std::string> wanted = name ? version : std::nullopt;
    if (name) {
        rows.emplace_back().package_name = *name;
    } else {
        for (const PackageInfo& package : list_packages(context)) rows.emplace_back().package_name = package.name;
    }
    // Every row that needs the registry is asked at once, a few lookups at
    // a time, each with its own time limit; the answers keep the rows' order.
    LookupRefusal refusal(context);
    std::vector<std::size_t> asked;
    std::vector<ChildCommand> lookups;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (!prepare(context, rows[k], wanted, refusal)) continue;
        asked.push_back(k);
        lookups.push_back(lookup_of(context, rows[k].package_name));
    }
    const std::vector<ProcessOutcome> answers = context.children->run_all(lookups, kLookupsAtOnce);
    for (std::size_t k = 0; k < asked.size(); ++k) take_answer(rows[asked[k]], answers[k], wanted);
    for (const OutdatedRow& row : rows) {
        if (row.error) KLOG(Warn, "Could not ask the registry about " + quote_client_text(row.package_name) + ": " + *row.error);
    }
    return rows;
}

}  // namespace kestrine
