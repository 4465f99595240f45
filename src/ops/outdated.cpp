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

void ask_registry(const Context& context, OutdatedRow& row, const std::optional<std::string>& version) {
    if (auto refused = refuse_package_name(row.package_name)) return fail(row, std::move(*refused), ErrorKind::Invalid);
    row.declared = declared_range(context, row.package_name);
    row.installed = unpacked_version(context, row.package_name);
    if (version) {
        if (auto refused = refuse_version(*version)) return fail(row, std::move(*refused), ErrorKind::Invalid);
    }
    if (!is_directory(context.install_root)) {
        return fail(row, "the install root " + context.install_root + " does not exist", ErrorKind::Failed);
    }
    // `bun` reads the install root's bunfig.toml; one that others may have
    // written is not followed, as for a change.
    if (auto refused = refuse_untrusted_root(context)) return fail(row, std::move(*refused), ErrorKind::Failed);
    const ProcessOutcome run = context.children->run(
        {"bun", {"info", row.package_name, "--json"}, context.install_root, -1, kMetadataLimit, nullptr, kLookupLimit});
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
    const auto ask = [&](const std::string& package, const std::optional<std::string>& wanted) {
        rows.emplace_back().package_name = package;
        ask_registry(context, rows.back(), wanted);
    };
    if (name) {
        ask(*name, version);
    } else {
        for (const PackageInfo& package : list_packages(context)) ask(package.name, std::nullopt);
    }
    for (const OutdatedRow& row : rows) {
        if (row.error) KLOG(Warn, "Could not ask the registry about " + quote_client_text(row.package_name) + ": " + *row.error);
    }
    return rows;
}

}  // namespace kestrine
