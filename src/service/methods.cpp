/*
 * Maps a method name to the function that answers it, and turns a parsed request into a response
 * envelope. The event loop looks a name up with find_method, notes the entry's ends_loop flag,
 * then calls its handler with the shared context and a request the handler may consume. Handlers
 * check parameters first and answer with an error envelope before any package work starts;
 * otherwise they pass the operation's result to make_response under the request's id. Handlers
 * that change packages work on their own copy of the context, so nothing from one request carries
 * over to the next.
 */
#include "service/methods.h"

#include "service/answers.h"
#include "ops/audit.h"
#include "store/backup.h"
#include "ops/rollback.h"
#include "ops/health.h"
#include "ops/reports.h"
#include "ops/verify.h"
#include "ops/install.h"
#include "ops/listing.h"
#include "ops/outdated.h"
#include "ops/remove.h"
#include "ops/update.h"
#include "logging/logger.h"
#include "service/params.h"

#include <array>

namespace kestrine::service {
namespace {

using protocol::Request;
using protocol::ResponseEnvelope;

/// Runs `work` with the checked package parameters, or answers the
/// parameter error.
template <typename Work>
ResponseEnvelope with_package(Request& request, VersionParam version, Work work) {
    // package_params takes the request as const and copies the id into its error envelope, so
    // request.id is still whole for the success path below.
    auto params = package_params(request, version);
    if (auto* error = std::get_if<ResponseEnvelope>(&params)) return std::move(*error);
    return protocol::make_response(std::move(request.id), work(std::get<PackageParams>(params)));
}

/// The context of a change: the request's own limit on waiting for the lock.
Context change_context(const Context& context, const Request& request) {
    // A copy, because the shared context is const and serves later requests too. A "lockTimeout"
    // of 2.5 becomes 2500 ms here; -1, "5" or no value at all gives an empty optional, which
    // replaces whatever limit the shared context held.
    Context change = context;
    change.lock_timeout = lock_timeout_param(request);
    return change;
}

ResponseEnvelope handle_install(const Context& context, Request&& request) {
    const Context change = change_context(context, request);
    // A "version" that is absent or not a string is no error: {"packageName": "a", "version": 3}
    // installs "latest".
    return with_package(request, VersionParam::ReadOrLatest,
                        [&](const PackageParams& p) { return install_package(change, p.name, p.version); });
}

ResponseEnvelope handle_update(const Context& context, Request&& request) {
    const Context change = change_context(context, request);
    // A "version" sent by the client is neither read nor rejected, and the "latest" that
    // package_params fills in stays unused.
    return with_package(request, VersionParam::Ignored,
                        [&](const PackageParams& p) { return update_package(change, p.name); });
}

ResponseEnvelope handle_rollback(const Context& context, Request&& request) {
    const Context change = change_context(context, request);
    return with_package(request, VersionParam::Ignored,
                        [&](const PackageParams& p) { return rollback_package(change, p.name); });
}

ResponseEnvelope handle_remove(const Context& context, Request&& request) {
    const Context change = change_context(context, request);
    return with_package(request, VersionParam::Ignored,
                        [&](const PackageParams& p) { return remove_package(change, p.name); });
}

ResponseEnvelope handle_rollback_target(const Context& context, Request&& request) {
    // Runs on the shared context, so a "lockTimeout" in the request has no effect here.
    return with_package(request, VersionParam::Ignored,
                        [&](const PackageParams& p) { return read_rollback_target(context, p.name); });
}

// One package (with "packageName", and then perhaps a "version" to look up)
// or, without it, every listed one.
ResponseEnvelope handle_outdated(const Context& context, Request&& request) {
    const std::optional<std::string> name = request.string_param("packageName");
    // A name that is there but is not a string is a mistake, not a wish for
    // every package.
    if (!name && request.params_is_object()) {
        const std::optional<nlohmann::json> params = request.params();
        // An explicit null counts as absent: {"packageName": null} asks for every listed package,
        // while {"packageName": 5} is refused. The contains test has to come before the lookup,
        // since operator[] on a const json object requires the key to exist.
        if (params && params->is_object() && params->contains("packageName") && !(*params)["packageName"].is_null()) {
            return ResponseEnvelope::error(std::move(request.id), protocol::ErrorObject::invalid_params("Missing packageName"));
        }
    }
    // Without a name a "version" is dropped, as it would have no package to apply to.
    const std::optional<std::string> version = name ? request.string_param("version") : std::nullopt;
    return protocol::make_response(std::move(request.id), check_outdated(context, name, version));
}

ResponseEnvelope handle_update_all(const Context& context, Request&& request) {
    // The order in which the two arguments are evaluated does not matter: change_context reads
    // only the params, never the id that is given away beside it.
    return protocol::make_response(std::move(request.id), update_all(change_context(context, request)));
}

ResponseEnvelope handle_list(const Context& context, Request&& request) {
    // The params are not looked at, so even malformed ones cannot make this method fail.
    return protocol::make_response(std::move(request.id), list_packages(context));
}

ResponseEnvelope handle_sizes(const Context& context, Request&& request) {
    return protocol::make_response(std::move(request.id), bundle_sizes(context));
}

ResponseEnvelope handle_installed_info(const Context& context, Request&& request) {
    return protocol::make_response(std::move(request.id), installed_info(context));
}

ResponseEnvelope handle_health(const Context& context, Request&& request) {
    return protocol::make_response(std::move(request.id), check_health(context));
}

ResponseEnvelope handle_verify(const Context& context, Request&& request) {
    return with_package(request, VersionParam::Ignored,
                        [&](const PackageParams& p) { return verify_package(context, p.name); });
}

ResponseEnvelope handle_record_baseline(const Context& context, Request&& request) {
    return with_package(request, VersionParam::Ignored,
                        [&](const PackageParams& p) { return record_package_baseline(context, p.name); });
}

// "audit" and "scan" are one method under two names.
// An audit that could not run is an error, never an empty (clean) list.
ResponseEnvelope handle_audit(const Context& context, Request&& request) {
    AuditOutcome outcome = audit_packages(context);
    if (!outcome.findings) {
        return ResponseEnvelope::error(std::move(request.id),
                                       protocol::ErrorObject::audit_failed(std::move(outcome.failure)));
    }
    return protocol::make_response(std::move(request.id), *outcome.findings);
}

// This only builds the answer. The loop ends because of the true in this method's table entry,
// which the event loop reads before calling the handler, so it stops even if the handler runs out
// of memory.
ResponseEnvelope handle_shutdown(const Context&, Request&& request) {
    KLOG(Info, "Shutdown requested");
    return protocol::make_response(std::move(request.id), nlohmann::json{{"shutting_down", true}});
}

// Sized by its entries: a slot left over would be a method with an empty
// name and no handler.
const auto kMethods = std::to_array<Method>({
    {"install", handle_install},
    {"update", handle_update},
    {"updateAll", handle_update_all},
    {"rollback", handle_rollback},
    {"rollbackTarget", handle_rollback_target},
    {"remove", handle_remove},
    {"outdated", handle_outdated},
    {"list", handle_list},
    {"sizes", handle_sizes},
    {"installedInfo", handle_installed_info},
    {"health", handle_health},
    {"verify", handle_verify},
    {"recordBaseline", handle_record_baseline},
    {"audit", handle_audit},
    {"scan", handle_audit},
    {"shutdown", handle_shutdown, true},
});

}  // namespace

std::span<const Method> method_table() { return kMethods; }

// A linear, case-sensitive search: "updateAll" is found, "updateall" gives null and is answered as
// an unknown method. If two entries shared a name, the earlier one would win. The pointer refers
// into the static table and is not to be freed.
const Method* find_method(std::string_view name) {
    for (const Method& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace kestrine::service
