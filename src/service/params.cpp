#include "service/params.h"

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

}  // namespace kestrine::service
