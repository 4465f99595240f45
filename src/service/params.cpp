#include "service/params.h"

namespace kestrine::service {

std::variant<PackageParams, protocol::ResponseEnvelope> package_params(const protocol::Request& request,
                                                                       VersionParam version) {
    using protocol::ErrorObject;
    using protocol::ResponseEnvelope;
    const std::optional<nlohmann::json> built = request.params();
    if (!built) return ResponseEnvelope::error(request.id, ErrorObject::invalid_params("Missing params"));
    const nlohmann::json& params = *built;
    const auto name = params.is_object() ? params.find("packageName") : params.end();
    if (!params.is_object() || name == params.end() || !name->is_string()) {
        return ResponseEnvelope::error(request.id, ErrorObject::invalid_params("Missing packageName"));
    }
    PackageParams out{name->get<std::string>(), "latest"};
    if (version == VersionParam::ReadOrLatest) {
        const auto v = params.find("version");
        if (v != params.end() && v->is_string()) out.version = v->get<std::string>();
    }
    return out;
}

}  // namespace kestrine::service
