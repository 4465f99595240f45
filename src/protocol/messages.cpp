/*
 * Makes JSON-RPC answers in two ways: as ErrorObject and envelope values that to_json_text writes
 * out, or appended straight to a buffer for unknown methods and unreadable requests. Both ways
 * take their message prefixes from the same constants, and both escape strings through
 * append_json_string_contents, except for plain requests, whose id and method are copied as they
 * are. Writing an envelope can fail on a result or error data that cannot be dumped; the caller
 * then gets the reason instead of a text.
 */
#include "protocol/messages.h"

#include "protocol/string_scan.h"

#include <cstring>

namespace kestrine::protocol {
namespace {

// The messages' fixed starts, shared by the error objects and the writers
// that put the same answers together straight from a line.
constexpr std::string_view kMethodNotFound = "Method not found: ";
constexpr std::string_view kParseError = "Parse error: ";

/// Copies `piece` to `at` and gives the end: the fixed pieces by inlined
/// moves, and short ones (most ids and method names) by two overlapping
/// moves, without a library call.
[[gnu::always_inline]] inline char* put(char* at, std::string_view piece) {
    const std::size_t n = piece.size();
    const char* from = piece.data();
    // The builtin is true when the compiler knows the length after inlining, and the memcpy then
    // becomes a few moves.
    if (__builtin_constant_p(n) || n > 16) {
        std::memcpy(at, from, n);
    } else if (n >= 8) {
        // The two moves may overlap but together cover every byte: for n = 10 they copy bytes 0 to
        // 7 and 2 to 9. Neither touches memory outside the piece.
        std::memcpy(at, from, 8);
        std::memcpy(at + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(at, from, 4);
        std::memcpy(at + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t k = 0; k < n; ++k) at[k] = from[k];
    }
    return at + n;
}

}  // namespace

ErrorObject ErrorObject::method_not_found(std::string_view method) {
    std::string message;
    message.reserve(kMethodNotFound.size() + method.size());
    message.append(kMethodNotFound).append(method);
    return ErrorObject{-32601, std::move(message), std::nullopt};
}

ErrorObject ErrorObject::invalid_params(std::string message) {
    return ErrorObject{-32602, std::move(message), std::nullopt};
}

ErrorObject ErrorObject::audit_failed(std::string what_happened) {
    // The message is fixed, and what happened travels in the data member.
    return {-32000, "Security audit could not run", nlohmann::json(std::move(what_happened))};
}

ErrorObject ErrorObject::out_of_memory() { return {-32603, "Out of memory while handling the request", std::nullopt}; }

ErrorObject ErrorObject::parse_error(std::string_view reading_error) {
    return ErrorObject{-32700, std::string(kParseError).append(reading_error), std::nullopt};
}

ResponseEnvelope ResponseEnvelope::error(std::string id, ErrorObject error) {
    return ResponseEnvelope{ErrorResponse{std::move(id), std::move(error)}};
}

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_json_string_contents(out, s);
    out.push_back('"');
}

void append_json_string_contents(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Text that needs no escaping is appended whole.
    if (detail::plain_string_run(s.data(), s.size()) == s.size()) {
        out.append(s);
        return;
    }
    std::size_t run = 0;
    for (std::size_t k = 0;; ++k) {
        // Jumps to the next byte that needs an escape, while run marks the first byte not yet
        // copied. For a"b, k stops at 1, "a" and the escape are written and run becomes 2; the
        // next scan reaches the end and the "b" is appended after the loop.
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
}

void append_method_not_found(std::string& out, std::string_view id, std::string_view method) {
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    append_json_string(out, id);
    out += ",\"error\":{\"code\":-32601,\"message\":\"";
    out += kMethodNotFound;
    append_json_string_contents(out, method);
    out += "\"}}";
}

void append_method_not_found(std::string& out, const RequestView& request) {
    // An id or method that is not plain takes the escaping path; the copies below would put its
    // bytes into the JSON unescaped.
    if (!request.plain) return append_method_not_found(out, request.id, request.method);
    // Plain copies: the answer is put together in place.
    constexpr std::string_view head = "{\"jsonrpc\":\"2.0\",\"id\":\"";
    constexpr std::string_view error = "\",\"error\":{\"code\":-32601,\"message\":\"";
    constexpr std::string_view tail = "\"}}";
    const std::size_t at_start = out.size();
    // The sum must name exactly the pieces put below. One left out would make put() write past the
    // string, and one too many would leave NUL bytes at its end.
    out.resize(at_start + head.size() + request.id.size() + error.size() + kMethodNotFound.size() +
               request.method.size() + tail.size());
    // Taken after the resize, which may move the buffer.
    char* at = out.data() + at_start;
    at = put(at, head);
    at = put(at, request.id);
    at = put(at, error);
    at = put(at, kMethodNotFound);
    at = put(at, request.method);
    put(at, tail);
}

// Takes no id: the answer carries the fixed id "unknown". The reading error is escaped because it
// can quote characters such as the double quote.
void append_parse_error(std::string& out, std::string_view reading_error) {
    out += "{\"jsonrpc\":\"2.0\",\"id\":\"unknown\",\"error\":{\"code\":-32700,\"message\":\"";
    out += kParseError;
    append_json_string_contents(out, reading_error);
    out += "\"}}";
}

namespace {

void append_value(std::string& out, const nlohmann::json& value) {
    // The strict handler throws on a string that is not valid UTF-8, and to_json_text turns that
    // into its error.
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
            // Closes the error object; the brace after the try block closes the whole answer for
            // both kinds.
            out.push_back('}');
        }
    } catch (const nlohmann::json::exception& e) {
        // The half-written text is dropped, so a caller gets either a complete answer or none.
        return {std::nullopt, e.what()};
    }
    out.push_back('}');
    return {std::move(out), {}};
}

}  // namespace kestrine::protocol
