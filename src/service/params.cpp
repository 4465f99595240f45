#include "service/params.h"

#include <cmath>

namespace kestrine::service {

std::variant<PackageParams, protocol::ResponseEnvelope> package_params(const protocol::Request& request,
                                                                       VersionParam version) {
    using protocol::ErrorObject;
    using protocol::ResponseEnvelope;
    // Only the members asked for are read out of the text: params of any
    // size cost no more than the line already did.
    if (!request.params_text) return ResponseEnvelope::error(request.id, ErrorObject::invalid_params("Missing params"));
    std::optional<std::string> name = request.params_is_object() ? request.string_param("packageName") : std::nullopt;
    if (!name) return ResponseEnvelope::error(request.id, ErrorObject::invalid_params("Missing packageName"));
    PackageParams out{std::move(*name), "latest"};
    if (version == VersionParam::ReadOrLatest) {
        if (auto v = request.string_param("version")) out.version = std::move(*v);
    }
    return out;
}

std::optional<std::chrono::milliseconds> lock_timeout_param(const protocol::Request& request) {
    if (!request.params_is_object()) return std::nullopt;
    const std::optional<nlohmann::json> params = request.params();
    if (!params || !params->is_object()) return std::nullopt;
    const auto it = params->find("lockTimeout");
    if (it == params->end() || !it->is_number()) return std::nullopt;
    const double seconds = it->get<double>();
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    // Beyond a year is as good as no limit, and stays far from overflow.
    constexpr double kYear = 365.0 * 24 * 3600;
    return std::chrono::milliseconds(static_cast<long long>(std::llround(std::min(seconds, kYear) * 1000)));
}

}  // namespace kestrine::service
