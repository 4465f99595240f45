// A whole input stream through the request loop: reading, dispatch, every
// handler on a small fixture, and writing.
#include "fixture.h"
#include "base/text.h"
#include "protocol/messages.h"
#include "service/event_loop.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

/// Whatever the request reader accepts, nlohmann::json reads the same way:
/// the same texts, and "params" to the same value (absent where it is
/// absent or null).
void compare_with_a_second_reader(std::string_view line) {
    using namespace kestrine;
    if (line.find('\n') != std::string_view::npos || !is_valid_utf8(line)) return;
    const std::string_view text = trim_unicode_whitespace(line);
    protocol::RequestReader reader;
    const protocol::PaddedCopy padded(text);
    const protocol::RequestView* request = reader.read(padded.padded());
    if (request == nullptr) return;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) std::abort();
    const bool object = doc.is_object();
    const auto member = [&](const char* name, std::size_t index) -> const nlohmann::json* {
        if (object) return doc.contains(name) ? &doc.at(name) : nullptr;
        return index < doc.size() ? &doc.at(index) : nullptr;
    };
    const auto* jsonrpc = member("jsonrpc", 0);
    const auto* id = member("id", 1);
    const auto* method = member("method", 2);
    if (!jsonrpc || !id || !method || *jsonrpc != request->jsonrpc || *id != request->id || *method != request->method) {
        std::abort();
    }
    const auto* params = member("params", 3);
    const bool has_params = params != nullptr && !params->is_null();
    if (has_params != request->params_text.has_value()) std::abort();
    if (has_params && nlohmann::json::parse(*request->params_text) != *params) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrine;
    const Context& context = fuzz::fixture();
    service::StringInput in(std::string(reinterpret_cast<const char*>(data), size), 7);
    service::StringOutput out;
    service::run_event_loop(context, in, out);
    compare_with_a_second_reader(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
