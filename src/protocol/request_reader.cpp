// Reading one trimmed request line. The shape rules (string
// members, the four-element array form, missing and duplicate members) are
// checked while the text is read, so the first fault in reading order is the
// one reported.
#include "protocol/json_parser.h"
#include "protocol/json_reader.h"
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

[[gnu::always_inline]] inline std::string_view read_string_member(JsonParser& p, std::string& scratch) {
    p.skip_ws();
    if (p.cur() != '"') {
        std::string found = p.describe_unexpected();
        p.fail_here({"invalid type: ", found, ", expected a string"});
    }
    return p.parse_string_view(scratch);
}

/// Validates the params value where it stands and gives its text; null
/// counts as absent.
std::optional<std::string_view> read_params(JsonParser& p, std::string_view line) {
    p.skip_ws();
    const std::size_t start = p.pos();
    const bool null = p.cur() == 'n';
    p.validate_value();
    if (null) return std::nullopt;
    return line.substr(start, p.pos() - start);
}

void read_object_form(JsonParser& p, std::string_view line, std::string (&scratch)[4], RequestView& req) {
    p.enter();
    p.eat();
    bool have_jsonrpc = false, have_id = false, have_method = false, have_params = false;
    p.skip_ws();
    if (p.cur() == '}') {
        p.eat();
    } else {
        do {
            const std::string_view key = p.member_key_here(scratch[0]);
            const Field field = field_of(key);
            const bool seen = (field == Field::Jsonrpc && have_jsonrpc) || (field == Field::Id && have_id) ||
                              (field == Field::Method && have_method) || (field == Field::Params && have_params);
            if (seen) p.fail_here({"duplicate field `", key, "`"});
            p.member_colon();
            switch (field) {
                case Field::Jsonrpc:
                    req.jsonrpc = read_string_member(p, scratch[1]);
                    have_jsonrpc = true;
                    break;
                case Field::Id:
                    req.id = read_string_member(p, scratch[2]);
                    have_id = true;
                    break;
                case Field::Method:
                    req.method = read_string_member(p, scratch[3]);
                    have_method = true;
                    break;
                case Field::Params:
                    req.params_text = read_params(p, line);
                    have_params = true;
                    break;
                case Field::Other: p.skip_value(); break;
            }
        } while (p.object_continues());
    }
    p.leave();
    if (!have_jsonrpc) p.fail_here("missing field `jsonrpc`");
    if (!have_id) p.fail_here("missing field `id`");
    if (!have_method) p.fail_here("missing field `method`");
}

void read_array_form(JsonParser& p, std::string_view line, std::string (&scratch)[4], RequestView& req) {
    p.enter();
    p.eat();
    p.skip_ws();
    if (p.peek() == -1) p.fail_at_peek("EOF while parsing a list");
    if (p.peek() == ']') {
        p.eat();
        p.fail_here({"invalid length 0", kArrayLengthExpectation});
    }
    for (int k = 0; k < 4; ++k) {
        if (k > 0 && !p.array_continues()) {
            p.fail_here({"invalid length ", std::to_string(k), kArrayLengthExpectation});
        }
        switch (k) {
            case 0: req.jsonrpc = read_string_member(p, scratch[1]); break;
            case 1: req.id = read_string_member(p, scratch[2]); break;
            case 2: req.method = read_string_member(p, scratch[3]); break;
            default: req.params_text = read_params(p, line); break;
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
}

}  // namespace

const RequestView* RequestReader::read(PaddedText padded) {
    const std::string_view line = padded.text();
    JsonParser p(padded);
    try {
        p.skip_ws();
        RequestView& req = req_;
        req = RequestView{};
        switch (p.peek()) {
            case '{': read_object_form(p, line, scratch_, req); break;
            case '[': read_array_form(p, line, scratch_, req); break;
            case -1: p.fail_at_peek("EOF while parsing a value");
            default: {
                std::string found = p.describe_unexpected();
                p.fail_here({"invalid type: ", found, ", expected struct Request"});
            }
        }
        p.expect_end();
        // A text read with escapes lives in a scratch buffer, not in the line.
        req.plain = req.id.data() != scratch_[2].data() && req.method.data() != scratch_[3].data();
        return &req;
    } catch (ParseFailure& f) {
        error_ = p.format(std::move(f));
        return nullptr;
    }
}

Request RequestView::to_request() const {
    return Request{std::string(jsonrpc), std::string(id), std::string(method), params_text};
}

std::optional<nlohmann::json> Request::params() const {
    if (!params_text) return std::nullopt;
    // The text was validated when the line was read, so this cannot fail.
    return read_json_document(*params_text).value;
}

namespace {

// A walk over text that was validated as JSON when the line was read: only
// the structure is followed, nothing is checked or built.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skip_space(const char* p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

/// Past the closing quote of the string whose opening quote is at `p`.
const char* skip_string_text(const char* p, const char* end) {
    for (++p; p < end; ++p) {
        if (*p == '\\') ++p;
        else if (*p == '"') return p + 1;
    }
    return end;
}

/// Past the value that starts at `p`.
const char* skip_value_text(const char* p, const char* end) {
    if (*p == '"') return skip_string_text(p, end);
    if (*p == '{' || *p == '[') {
        std::size_t depth = 0;
        while (p < end) {
            const char c = *p;
            if (c == '"') {
                p = skip_string_text(p, end);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return p + 1;
            ++p;
        }
        return end;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_space(*p)) ++p;
    return p;
}

/// The text of a JSON string token (quotes included) unescaped.
std::string string_token_value(std::string_view token) {
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    return read_json_document(token).value->get<std::string>();
}

/// The value text of the last member `key` of the object `text`.
std::optional<std::string_view> last_member(std::string_view text, std::string_view key) {
    const char* p = skip_space(text.data(), text.data() + text.size());
    const char* end = text.data() + text.size();
    if (p == end || *p != '{') return std::nullopt;
    std::optional<std::string_view> found;
    p = skip_space(p + 1, end);
    while (p < end && *p == '"') {
        const char* key_end = skip_string_text(p, end);
        const std::string_view token(p, static_cast<std::size_t>(key_end - p));
        p = skip_space(key_end, end);
        p = skip_space(p + 1, end);  // the colon
        const char* value_end = skip_value_text(p, end);
        // A key is compared as its escapes say, and only a key of the right
        // length can be the one.
        if (token.size() >= key.size() + 2 &&
            (token.substr(1, token.size() - 2) == key || (token.find('\\') != std::string_view::npos &&
                                                          string_token_value(token) == key))) {
            found = std::string_view(p, static_cast<std::size_t>(value_end - p));
        }
        p = skip_space(value_end, end);
        if (p < end && *p == ',') p = skip_space(p + 1, end);
    }
    return found;
}

}  // namespace

bool Request::params_is_object() const {
    if (!params_text) return false;
    const char* p = skip_space(params_text->data(), params_text->data() + params_text->size());
    return p < params_text->data() + params_text->size() && *p == '{';
}

std::optional<std::string> Request::string_param(std::string_view key) const {
    if (!params_text) return std::nullopt;
    const auto value = last_member(*params_text, key);
    if (!value || value->empty() || value->front() != '"') return std::nullopt;
    return string_token_value(*value);
}

std::variant<Request, std::string> read_request(std::string_view line) {
    const PaddedCopy copy(line);
    RequestReader reader;
    const RequestView* read = reader.read(copy.padded());
    if (read == nullptr) return std::string(reader.error());
    Request request = read->to_request();
    // The same bytes in the caller's line, which outlives the copy.
    if (request.params_text) {
        request.params_text = line.substr(static_cast<std::size_t>(request.params_text->data() - copy.padded().text().data()),
                                          request.params_text->size());
    }
    return request;
}

}  // namespace kestrine::protocol
