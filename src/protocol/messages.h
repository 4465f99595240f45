// The records that travel on the wire and how they are read and written.
#pragma once

#include "protocol/json_reader.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrine::protocol {

/// One incoming call, for a handler. `params_text` is the "params" member
/// exactly as it stands in the request line, already validated (absent when
/// the member was absent or null); it points into the line, so a Request
/// lives no longer than the line it was read from. params() builds the value
/// when a handler asks for it.
struct Request {
    std::string jsonrpc;
    std::string id;
    std::string method;
    std::optional<std::string_view> params_text;

    std::optional<nlohmann::json> params() const;
    /// Whether "params" is a JSON object.
    bool params_is_object() const;
    /// The member `key` of the "params" object when it is a string (the
    /// later one of duplicates, as params() would keep it); absent when
    /// params is not an object, has no such member, or its value is not a
    /// string. Nothing but that string is built, whatever else params holds.
    std::optional<std::string> string_param(std::string_view key) const;
};

/// A request line as read, without copying: the texts point into the line,
/// or into the reader's own buffers where they held escapes, and stay valid
/// until the reader reads again (and the line lives).
struct RequestView {
    std::string_view jsonrpc;
    std::string_view id;
    std::string_view method;
    std::optional<std::string_view> params_text;
    /// The id and the method stood in the line without escapes, so they hold
    /// nothing that needs escaping when written.
    bool plain = false;

    Request to_request() const;
};

/// Reads request lines, reusing its buffers from one line to the next, so
/// that a request without escapes costs no allocation.
class RequestReader {
public:
    /// Reads a trimmed request line: the request (valid until the next
    /// read), or null when the line cannot be read, and error() then gives
    /// the text that goes after "Parse error: ". Every shape rule (string
    /// members, the four-element array form, missing and duplicate members)
    /// is checked while the text is read, so the first fault in reading
    /// order is the one reported; "params" is validated as JSON but not
    /// built.
    const RequestView* read(PaddedText line);
    const std::string& error() const { return error_; }

private:
    RequestView req_;
    std::string error_;
    std::string scratch_[4];  // key, jsonrpc, id, method: texts with escapes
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

/// Reading one trimmed request line into a `Request` (whose params_text
/// points into `line`), or the error text that goes after "Parse error: ".
std::variant<Request, std::string> read_request(std::string_view line);

/// Append, without a line end, exactly what to_json_text() writes for the
/// -32601 answer to `method` with `id`, and for the -32700 answer to a line
/// that could not be read, without building the answer first.
void append_method_not_found(std::string& out, std::string_view id, std::string_view method);
/// The same for a request read from its line, copying plain texts as they
/// are.
void append_method_not_found(std::string& out, const RequestView& request);
void append_parse_error(std::string& out, std::string_view reading_error);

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
/// The same without the enclosing quotation marks.
void append_json_string_contents(std::string& out, std::string_view s);

}  // namespace kestrine::protocol
