#include "service/methods.h"

#include "logging/logger.h"
#include "service/params.h"

#include <array>

namespace kestrine::service {
namespace {

using protocol::Request;
using protocol::ResponseEnvelope;

ResponseEnvelope handle_shutdown(const Context&, Request&& request) {
    KLOG(Info, "Shutdown requested");
    return protocol::make_response(std::move(request.id), nlohmann::json{{"shutting_down", true}});
}

// A method whose handler is null is answered like an unknown method.
const std::array<Method, 12> kMethods = {{
    {"install", nullptr},
    {"update", nullptr},
    {"updateAll", nullptr},
    {"rollback", nullptr},
    {"list", nullptr},
    {"sizes", nullptr},
    {"installedInfo", nullptr},
    {"health", nullptr},
    {"verify", nullptr},
    {"audit", nullptr},
    {"scan", nullptr},
    {"shutdown", handle_shutdown, true},
}};

}  // namespace

std::span<const Method> method_table() { return kMethods; }

const Method* find_method(std::string_view name) {
    for (const Method& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace kestrine::service
