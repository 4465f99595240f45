/*
 * Parses strict JSON by recursive descent over a text that ends in a NUL byte, moving one cursor
 * through it. A value is either built in place through a pointer or, when the pointer is null,
 * only checked, by the skip methods and the same scalar readers. A mismatch throws a ParseFailure
 * with the reason and a byte offset; read_json_document catches it and has the same parser turn
 * the offset into line and column. Arrays and objects take a nesting level on entry and give it
 * back at their end.
 */
#include "protocol/json_parser.h"

#include "base/text.h"

#include "protocol/json_reader.h"
#include "protocol/messages.h"
#include "protocol/string_scan.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrine::protocol {
namespace detail {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string format_float(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, end);
    // to_chars gives the shortest text that reads back the same, so 5.0 comes out as "5" and needs
    // the suffix to look like a float; 1e+30 has its exponent and stays.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

namespace {

/// Room for " at line N column M".
constexpr std::size_t kPositionRoom = 48;

std::string joined(std::initializer_list<std::string_view> parts) {
    // Reserving the position's room now lets format() append to the same buffer without allocating
    // again.
    std::size_t size = kPositionRoom;
    for (std::string_view p : parts) size += p.size();
    std::string text;
    text.reserve(size);
    for (std::string_view p : parts) text.append(p);
    return text;
}

}  // namespace

void JsonParser::fail_at_peek(std::initializer_list<std::string_view> reason) const {
    // The offset counts the byte at fault, except at the end of the text, where there is no such
    // byte to count.
    throw ParseFailure{joined(reason), at_end() ? pos() : pos() + 1};
}

void JsonParser::fail_here(std::initializer_list<std::string_view> reason) const {
    throw ParseFailure{joined(reason), pos()};
}

std::string JsonParser::format(ParseFailure&& f) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    for (std::size_t k = 0; k < f.column_end && k < size; ++k) {
        if (begin_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    std::string text = std::move(f.reason);
    char position[kPositionRoom];
    const int n = std::snprintf(position, sizeof position, " at line %zu column %zu", line, f.column_end - line_start);
    text.append(position, static_cast<std::size_t>(n));
    return text;
}

void JsonParser::parse_value(nlohmann::json* out) {
    skip_ws();
    switch (peek()) {
        // No break is needed: fail_at_peek never returns.
        case -1: fail_at_peek("EOF while parsing a value");
        case '{': out ? parse_object(out) : skip_object(); return;
        case '[': out ? parse_array(out) : skip_array(); return;
        case '"':
            if (out) {
                std::string text;
                parse_string(&text);
                *out = std::move(text);
            } else {
                skip_string();
            }
            return;
        case 't': parse_ident("true"); if (out) *out = true; return;
        case 'f': parse_ident("false"); if (out) *out = false; return;
        case 'n': parse_ident("null"); if (out) *out = nullptr; return;
        default:
            if (peek() == '-' || is_digit(peek())) {
                parse_number(out);
                return;
            }
            fail_at_peek("expected value");
    }
}

// The comparison in parse_ident only tells that the word differs, so this walks it again to find
// where: "trx" fails at its third byte, "tr" at the end of the text.
void JsonParser::fail_ident(std::string_view word) {
    eat();  // the first letter was already matched by the caller
    for (std::size_t k = 1; k < word.size(); ++k) {
        int c = peek();
        if (c == -1) fail_at_peek("EOF while parsing a value");
        if (c != static_cast<unsigned char>(word[k])) fail_at_peek("expected ident");
        eat();
    }
    fail_at_peek("expected ident");  // not reached: the word differed somewhere
}

void JsonParser::parse_number(nlohmann::json* out) {
    const char* const first = p_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') {
        negative = true;
        eat();
    }
    auto need_digit = [this] {
        if (peek() == -1) fail_at_peek("EOF while parsing a value");
        if (!is_digit(peek())) fail_at_peek("invalid number");
    };
    need_digit();
    if (cur() == '0') {
        eat();
        // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
        if (is_digit(cur())) fail_at_peek("invalid number");
    } else {
        while (is_digit(cur())) eat();
    }
    if (cur() == '.') {
        integral = false;
        eat();
        need_digit();
        while (is_digit(cur())) eat();
    }
    if (cur() == 'e' || cur() == 'E') {
        integral = false;
        eat();
        if (cur() == '+' || cur() == '-') eat();
        need_digit();
        while (is_digit(cur())) eat();
    }
    // Plain skipping is done once the grammar holds. Only building needs the number itself, and
    // validate_value() needs it to find one out of range.
    if (!out && !check_numbers_) return;
    const char* const last = p_;
    // Integers stay exact while they fit: signed when there is a minus, unsigned otherwise. One
    // that does not fit, such as 18446744073709551616, falls through and becomes a double.
    if (integral) {
        if (negative) {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc{}) {
                if (out) *out = v;
                return;
            }
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc{}) {
                if (out) *out = v;
                return;
            }
        }
    }
    // strtod needs a terminated copy; short numbers get one on the stack.
    const std::size_t length = static_cast<std::size_t>(last - first);
    char small[64];
    std::string large;
    const char* text = small;
    if (length < sizeof small) {
        std::memcpy(small, first, length);
        small[length] = '\0';
    } else {
        large.assign(first, last);
        text = large.c_str();
    }
    double d = std::strtod(text, nullptr);
    // Only overflow, as in 1e400, is refused; a number too small for a double passes as what
    // strtod gives. The digits are already consumed, so fail_here puts the column on the last of
    // them.
    if (std::isinf(d)) fail_here("number out of range");
    if (out) *out = d;
}

unsigned JsonParser::read_hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        int c = peek();
        if (c == -1) fail_at_peek("EOF while parsing a string");
        unsigned digit;
        if (is_digit(c)) digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else fail_at_peek("invalid escape");
        eat();
        v = v * 16 + digit;
    }
    return v;
}

void JsonParser::parse_string(std::string* out) {
    eat();  // opening quote
    if (out) out->clear();
    for (;;) {
        const char* const run_start = p_;
        // The scan stops at a quote, a backslash, a control byte or the closing NUL, so the checks
        // below leave only the backslash for read_escape().
        p_ = plain_run_end_padded(p_);
        if (out) out->append(run_start, p_);
        // peek() rather than cur() tells the end of the text from a NUL byte inside the string,
        // which is reported as a control character.
        int c = peek();
        if (c == -1) fail_at_peek("EOF while parsing a string");
        if (c == '"') {
            eat();
            return;
        }
        if (c < 0x20) fail_at_peek("control character (\\u0000-\\u001F) found while parsing a string");
        eat();  // backslash
        const char32_t cp = read_escape();
        // Validating only (no `out`): the escape is checked, its text goes
        // nowhere.
        if (out) append_utf8(*out, cp);
    }
}

char32_t JsonParser::read_escape() {
    const int e = peek();
    if (e == -1) fail_at_peek("EOF while parsing a string");
    eat();
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': {
            unsigned cp = read_hex4();
            // A trailing surrogate is valid only as the second half of a pair, which the branch
            // below consumes; met here it has no first half.
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (peek() != '\\') fail_here("unexpected end of hex escape");
                eat();
                if (peek() != 'u') fail_at_peek("lone leading surrogate in hex escape");
                eat();
                unsigned low = read_hex4();
                if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            return cp;
        }
        default:
            // The byte after the backslash was consumed above; stepping back makes the reported
            // column point at it.
            --p_;
            fail_at_peek("invalid escape");
    }
}

void JsonParser::fail_member_key() const {
    fail_at_peek(peek() == -1 ? "EOF while parsing an object" : "key must be a string");
}

void JsonParser::fail_member_colon() const {
    fail_at_peek(peek() == -1 ? "EOF while parsing an object" : "expected `:`");
}

void JsonParser::parse_array(nlohmann::json* out) {
    // depth_left_ starts at 128 and enter() fails on reaching 0, so 127 levels pass and the next
    // one fails. This also bounds the recursion.
    enter();
    eat();
    *out = nlohmann::json::array();
    skip_ws();
    if (at_end()) fail_at_peek("EOF while parsing a list");
    if (cur() == ']') {
        eat();
    } else {
        do {
            // The element is added as null first and then parsed in place. The pointer stays good
            // because this array does not grow again until parse_value returns.
            out->push_back(nullptr);
            parse_value(&out->back());
        } while (array_continues());
    }
    leave();
}

void JsonParser::parse_object(nlohmann::json* out) {
    enter();
    eat();
    *out = nlohmann::json::object();
    skip_ws();
    // The end of the text needs no check of its own, unlike in arrays: cur() is NUL there, and
    // member_key() reports the unfinished object.
    if (cur() == '}') {
        eat();
    } else {
        std::string scratch;
        do {
            const std::string key(member_key(scratch));
            member_colon();
            // For a repeated name, operator[] gives the existing member and parse_value overwrites
            // it, so {"a":1,"a":2} keeps 2.
            parse_value(&(*out)[key]);
        } while (object_continues());
    }
    leave();
}

void JsonParser::skip_array() {
    enter();
    eat();
    skip_ws();
    if (at_end()) fail_at_peek("EOF while parsing a list");
    if (cur() == ']') {
        eat();
    } else {
        do {
            skip_value();
        } while (array_continues());
    }
    leave();
}

// Must accept and refuse the same texts as parse_object, with the same reasons, so a change to the
// checks belongs in both.
void JsonParser::skip_object() {
    enter();
    eat();
    skip_ws();
    if (cur() == '}') {
        eat();
    } else {
        do {
            // White space was just skipped, after the brace or the comma.
            if (cur() != '"') fail_member_key();
            skip_string();
            member_colon();
            skip_value();
        } while (object_continues());
    }
    leave();
}

// Arrays and objects are named from their first byte and left unread. Scalars are parsed in full,
// so a malformed one throws its own syntax failure instead of being described.
std::string JsonParser::describe_unexpected() {
    skip_ws();
    switch (peek()) {
        case '[': return "sequence";
        case '{': return "map";
        case '"': {
            std::string s;
            parse_string(&s);
            std::string d = "string ";
            append_json_string(d, s);
            return d;
        }
        default: break;
    }
    nlohmann::json v;
    parse_value(&v);
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The unsigned test has to come first, because is_number_integer() is true for unsigned values
    // too and get<std::int64_t> would garble the large ones.
    if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    return "floating point `" + format_float(v.get<double>()) + "`";
}

}  // namespace detail

JsonReadResult read_json_document(std::string_view text) {
    // The copy has to live until the parser is done with it; the result owns its strings, so
    // nothing points into the copy afterwards.
    const PaddedCopy copy(text);
    return read_json_document(copy.padded());
}

JsonReadResult read_json_document(PaddedText text) {
    // Declared outside the try block because the handler needs the parser's text to work out the
    // position. Exceptions other than ParseFailure, such as a failed allocation, pass through to
    // the caller.
    detail::JsonParser p(text);
    try {
        nlohmann::json value;
        p.parse_value(&value);
        p.expect_end();
        return {std::move(value), {}};
    } catch (detail::ParseFailure& f) {
        return {std::nullopt, p.format(std::move(f))};
    }
}

}  // namespace kestrine::protocol
