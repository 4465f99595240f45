#include "protocol/messages.h"

#include "protocol/string_scan.h"

#include <cstring>

namespace kestrine::protocol {

ErrorObject ErrorObject::method_not_found(std::string_view method) {
    constexpr std::string_view prefix = "Method not found: ";
    std::string message;
    message.reserve(prefix.size() + method.size());
    message.append(prefix).append(method);
    return ErrorObject{-32601, std::move(message), std::nullopt};
}

ErrorObject ErrorObject::invalid_params(std::string message) {
    return ErrorObject{-32602, std::move(message), std::nullopt};
}

ErrorObject ErrorObject::audit_failed(std::string what_happened) {
    return {-32000, "Security audit could not run", nlohmann::json(std::move(what_happened))};
}

ErrorObject ErrorObject::out_of_memory() { return {-32603, "Out of memory while handling the request", std::nullopt}; }

ErrorObject ErrorObject::parse_error(std::string_view reading_error) {
    return ErrorObject{-32700, "Parse error: " + std::string(reading_error), std::nullopt};
}

ResponseEnvelope ResponseEnvelope::error(std::string id, ErrorObject error) {
    return ResponseEnvelope{ErrorResponse{std::move(id), std::move(error)}};
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    if (detail::plain_string_run(s.data(), s.size()) == s.size()) {
        out.append(s);
        out.push_back('"');
        return;
    }
    std::size_t run = 0;
    for (std::size_t k = 0;; ++k) {
        k += detail::plain_string_run(s.data() + k, s.size() - k);
        if (k >= s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[k]);
        out.append(s.data() + run, k - run);
        run = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_method_not_found(std::string& out, const PlainRequest& request) {
    // Plain texts are written as they are; the answer is assembled with one
    // size change and plain copies.
    constexpr std::string_view head = "{\"jsonrpc\":\"2.0\",\"id\":\"";
    constexpr std::string_view middle = "\",\"error\":{\"code\":-32601,\"message\":\"Method not found: ";
    constexpr std::string_view tail = "\"}}";
    const std::size_t start = out.size();
    out.resize(start + head.size() + request.id.size() + middle.size() + request.method.size() + tail.size());
    char* p = out.data() + start;
    for (const std::string_view piece : {head, request.id, middle, request.method, tail}) {
        std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
    }
}

namespace {

/// The compact form with the members in the usual order, checked with plain
/// comparisons; anything else is left to the general scan.
std::optional<PlainRequest> read_compact_request(std::string_view line) {
    constexpr std::string_view head = "{\"jsonrpc\":\"2.0\",\"id\":\"";
    constexpr std::string_view middle = "\",\"method\":\"";
    if (!line.starts_with(head) || !line.ends_with("\"}")) return std::nullopt;
    const char* p = line.data() + head.size();
    const char* const end = line.data() + line.size() - 2;
    const std::size_t id_size = detail::plain_string_run(p, static_cast<std::size_t>(end - p));
    const std::string_view id(p, id_size);
    p += id_size;
    if (static_cast<std::size_t>(end - p) < middle.size() || std::memcmp(p, middle.data(), middle.size()) != 0) {
        return std::nullopt;
    }
    p += middle.size();
    const std::size_t method_size = static_cast<std::size_t>(end - p);
    if (detail::plain_string_run(p, method_size) != method_size) return std::nullopt;
    return PlainRequest{id, std::string_view(p, method_size)};
}

}  // namespace

std::optional<PlainRequest> read_plain_request(std::string_view line) {
    if (auto compact = read_compact_request(line)) return compact;
    const char* p = line.data();
    const char* const end = p + line.size();
    const auto skip_space = [&] {
        while (p < end && detail::is_json_space(*p)) ++p;
    };
    // A string without escapes: its text, or absent.
    const auto plain_string = [&]() -> std::optional<std::string_view> {
        if (p == end || *p != '"') return std::nullopt;
        const char* const start = ++p;
        p += detail::plain_string_run(p, static_cast<std::size_t>(end - p));
        if (p == end || *p != '"') return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(p++ - start));
    };
    skip_space();
    if (p == end || *p++ != '{') return std::nullopt;
    std::optional<std::string_view> jsonrpc, id, method;
    for (int member = 0; member < 3; ++member) {
        skip_space();
        const auto key = plain_string();
        skip_space();
        if (!key || p == end || *p++ != ':') return std::nullopt;
        skip_space();
        const auto value = plain_string();
        if (!value) return std::nullopt;
        std::optional<std::string_view>* slot = *key == "jsonrpc" ? &jsonrpc
                                                : *key == "id"    ? &id
                                                : *key == "method" ? &method
                                                                   : nullptr;
        if (slot == nullptr || slot->has_value()) return std::nullopt;
        *slot = value;
        skip_space();
        if (p == end || *p++ != (member < 2 ? ',' : '}')) return std::nullopt;
    }
    skip_space();
    if (p != end) return std::nullopt;
    return PlainRequest{*id, *method};
}

namespace {

void append_value(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

EnvelopeText to_json_text(const ResponseEnvelope& envelope) {
    std::string out;
    out.reserve(128);
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    try {
        if (const auto* ok = std::get_if<Response>(&envelope.body)) {
            append_json_string(out, ok->id);
            out += ",\"result\":";
            append_value(out, ok->result);
        } else {
            const auto& err = std::get<ErrorResponse>(envelope.body);
            append_json_string(out, err.id);
            out += ",\"error\":{\"code\":";
            out += std::to_string(err.error.code);
            out += ",\"message\":";
            append_json_string(out, err.error.message);
            if (err.error.data) {
                out += ",\"data\":";
                append_value(out, *err.error.data);
            }
            out.push_back('}');
        }
    } catch (const nlohmann::json::exception& e) {
        return {std::nullopt, e.what()};
    }
    out.push_back('}');
    return {std::move(out), {}};
}

}  // namespace kestrine::protocol
