// Reading one trimmed request line into a Request. The shape rules (string
// members, the four-element array form, missing and duplicate members) are
// checked while the text is read, so the first fault in reading order is the
// one reported.
#include "protocol/json_parser.h"
#include "protocol/messages.h"

namespace kestrine::protocol {
namespace {

using detail::JsonParser;
using detail::ParseFailure;

constexpr const char* kArrayLengthExpectation = ", expected struct Request with 4 elements";

enum class Field { Jsonrpc, Id, Method, Params, Other };

Field field_of(std::string_view key) {
    switch (key.size()) {
        case 2: return key == "id" ? Field::Id : Field::Other;
        case 6: return key == "method" ? Field::Method : key == "params" ? Field::Params : Field::Other;
        case 7: return key == "jsonrpc" ? Field::Jsonrpc : Field::Other;
        default: return Field::Other;
    }
}

std::string_view read_string_member(JsonParser& p, std::string& scratch) {
    p.skip_ws();
    if (p.peek() != '"') {
        std::string found = p.describe_unexpected();
        p.fail_here("invalid type: " + found + ", expected a string");
    }
    return p.parse_string_view(scratch);
}

std::optional<nlohmann::json> read_params(JsonParser& p) {
    nlohmann::json v;
    p.parse_value(&v);
    if (v.is_null()) return std::nullopt;
    return v;
}

Request read_object_form(JsonParser& p) {
    p.enter();
    p.eat();
    std::optional<std::string> jsonrpc, id, method;
    bool have_params = false;
    Request req;
    p.skip_ws();
    if (p.peek() == '}') {
        p.eat();
    } else {
        std::string scratch;
        do {
            const std::string_view key = p.member_key(scratch);
            const Field field = field_of(key);
            const bool seen = (field == Field::Jsonrpc && jsonrpc) || (field == Field::Id && id) ||
                              (field == Field::Method && method) || (field == Field::Params && have_params);
            if (seen) p.fail_here("duplicate field `" + std::string(key) + "`");
            p.member_colon();
            switch (field) {
                case Field::Jsonrpc: jsonrpc = read_string_member(p, scratch); break;
                case Field::Id: id = read_string_member(p, scratch); break;
                case Field::Method: method = read_string_member(p, scratch); break;
                case Field::Params:
                    have_params = true;
                    req.params = read_params(p);
                    break;
                case Field::Other: p.parse_value(nullptr); break;
            }
        } while (p.object_continues());
    }
    p.leave();
    if (!jsonrpc) p.fail_here("missing field `jsonrpc`");
    if (!id) p.fail_here("missing field `id`");
    if (!method) p.fail_here("missing field `method`");
    req.jsonrpc = std::move(*jsonrpc);
    req.id = std::move(*id);
    req.method = std::move(*method);
    return req;
}

Request read_array_form(JsonParser& p) {
    p.enter();
    p.eat();
    Request req;
    std::string scratch;
    p.skip_ws();
    if (p.peek() == -1) p.fail_at_peek("EOF while parsing a list");
    if (p.peek() == ']') {
        p.eat();
        p.fail_here("invalid length 0" + std::string(kArrayLengthExpectation));
    }
    for (int k = 0; k < 4; ++k) {
        if (k > 0 && !p.array_continues()) {
            p.fail_here("invalid length " + std::to_string(k) + kArrayLengthExpectation);
        }
        switch (k) {
            case 0: req.jsonrpc = read_string_member(p, scratch); break;
            case 1: req.id = read_string_member(p, scratch); break;
            case 2: req.method = read_string_member(p, scratch); break;
            default: req.params = read_params(p); break;
        }
    }
    // Only the closing bracket may follow the fourth element.
    p.skip_ws();
    switch (p.peek()) {
        case ']': p.eat(); break;
        case ',':
            p.eat();
            p.skip_ws();
            if (p.peek() == ']') p.fail_at_peek("trailing comma");
            p.fail_at_peek("trailing characters");
        case -1: p.fail_at_peek("EOF while parsing a list");
        default: p.fail_at_peek("trailing characters");
    }
    p.leave();
    return req;
}

}  // namespace

std::variant<Request, std::string> read_request(std::string_view line) {
    JsonParser p(line);
    try {
        p.skip_ws();
        Request req;
        switch (p.peek()) {
            case '{': req = read_object_form(p); break;
            case '[': req = read_array_form(p); break;
            case -1: p.fail_at_peek("EOF while parsing a value");
            default: {
                std::string found = p.describe_unexpected();
                p.fail_here("invalid type: " + found + ", expected struct Request");
            }
        }
        p.expect_end();
        return req;
    } catch (const ParseFailure& f) {
        return p.format(f);
    }
}

}  // namespace kestrine::protocol
