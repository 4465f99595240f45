// The records that travel on the wire and how they are read and written.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrine::protocol {

/// One incoming call. `params` is empty when the member was absent or null.
struct Request {
    std::string jsonrpc;
    std::string id;
    std::string method;
    std::optional<nlohmann::json> params;
};

/// A failure description; `data` is written when present.
struct ErrorObject {
    int code = 0;
    std::string message;
    std::optional<nlohmann::json> data;

    static ErrorObject method_not_found(std::string_view method);
    static ErrorObject invalid_params(std::string message);
    static ErrorObject parse_error(std::string_view reading_error);
    /// -32603 for a request that could not be read or handled in the memory
    /// the service has.
    static ErrorObject out_of_memory();
    /// -32000: no audit report could be had; `what_happened` says what each
    /// tool reported and goes in "data".
    static ErrorObject audit_failed(std::string what_happened);
};

/// A successful answer.
struct Response {
    std::string id;
    nlohmann::json result;
};

/// An error answer.
struct ErrorResponse {
    std::string id;
    ErrorObject error;
};

/// What is written for one request: exactly one of the two answers, with no
/// wrapper of its own on the wire.
struct ResponseEnvelope {
    std::variant<Response, ErrorResponse> body;

    static ResponseEnvelope error(std::string id, ErrorObject error);
};

/// Reading a trimmed request line: a `Request`, or the error text that goes
/// after "Parse error: ".
std::variant<Request, std::string> read_request(std::string_view line);

/// The id and method of a request line, as views into it.
struct PlainRequest {
    std::string_view id;
    std::string_view method;
};

/// Recognises, without allocating, the form most supervisors write: an object
/// with exactly the members "jsonrpc", "id" and "method" (in any order, each
/// once, JSON white space allowed between tokens), whose string values hold
/// no escape and no control character. For such a line read_request() gives
/// a Request with these texts and no params; for any other line this gives
/// absent and read_request() decides.
std::optional<PlainRequest> read_plain_request(std::string_view line);

/// Appends the -32601 answer for a plain request, exactly as to_json_text()
/// writes it, without a line end (its texts need no escaping).
void append_method_not_found(std::string& out, const PlainRequest& request);

/// Builds the answer for a handler's result. Any conversion to a JSON value
/// happens here, so a result that cannot be converted becomes error -32603
/// with the converter's text instead of escaping as an exception.
template <typename T>
ResponseEnvelope make_response(std::string id, const T& result) {
    try {
        return ResponseEnvelope{Response{std::move(id), nlohmann::json(result)}};
    } catch (const nlohmann::json::exception& e) {
        return ResponseEnvelope::error(std::move(id), ErrorObject{-32603, e.what(), std::nullopt});
    }
}

/// Outcome of writing an envelope: the compact JSON text (without the line
/// end), or the reason it could not be written.
struct EnvelopeText {
    std::optional<std::string> text;
    std::string error;
};

EnvelopeText to_json_text(const ResponseEnvelope& envelope);

/// Appends `s` as a JSON string: `"` and `\` escaped, \b \t \n \f \r short,
/// other control characters as \u00xx, everything else unchanged.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kestrine::protocol
