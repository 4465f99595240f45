// A whole input stream through the request loop: reading, dispatch, every
// handler on a small fixture, and writing.
#include "fixture.h"
#include "base/text.h"
#include "protocol/messages.h"
#include "service/event_loop.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrine;
    const Context& context = fuzz::fixture();
    service::StringInput in(std::string(reinterpret_cast<const char*>(data), size), 7);
    service::StringOutput out;
    service::run_event_loop(context, in, out);

    // The plain-form shortcut never answers where the full reader would
    // answer otherwise.
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto plain = is_valid_utf8(line) ? protocol::read_plain_request(line) : std::nullopt) {
        auto full = protocol::read_request(line);
        const auto* request = std::get_if<protocol::Request>(&full);
        if (!request || request->id != plain->id || request->method != plain->method || request->params) std::abort();
        std::string fast;
        protocol::append_method_not_found(fast, *plain);
        const auto general = protocol::to_json_text(protocol::ResponseEnvelope::error(
            request->id, protocol::ErrorObject::method_not_found(request->method)));
        if (fast != *general.text) std::abort();
    }
    return 0;
}
