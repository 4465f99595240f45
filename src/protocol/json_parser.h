// The recursive-descent JSON parser behind read_json_document and
// read_request. Internal to the protocol module.
#pragma once

#include "protocol/json_reader.h"
#include "protocol/string_scan.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrine::protocol::detail {

/// Thrown inside the parser only; the public readers turn it into text.
struct ParseFailure {
    std::string reason;
    std::size_t column_end;  // bytes up to and including the character at fault
};

class JsonParser {
public:
    explicit JsonParser(PaddedText text)
        : begin_(text.text().data()), p_(begin_), end_(begin_ + text.text().size()) {}

    // The text is followed by a NUL byte, which no scan goes past and no
    // token takes for its own: the hot paths look at cur() without checking
    // for the end, and only the paths that report an error ask peek().

    void skip_ws() {
        // Most tokens follow one another directly: one comparison decides.
        while (cur() <= ' ' && is_json_space(*p_)) ++p_;
    }
    /// The next byte, NUL at the end of the text.
    unsigned char cur() const { return static_cast<unsigned char>(*p_); }
    /// The next byte, or -1 at the end of the text.
    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
    void eat() { ++p_; }
    std::size_t pos() const { return static_cast<std::size_t>(p_ - begin_); }
    bool at_end() const { return p_ == end_; }

    /// Reads any value into `out`, or validates and discards it when `out`
    /// is null (a number out of range is not looked for then).
    void parse_value(nlohmann::json* out);
    /// Validates a value as strictly as reading it would, numbers out of
    /// range included, without building it.
    void validate_value() {
        check_numbers_ = true;
        skip_value();
        check_numbers_ = false;
    }
    /// parse_value(nullptr), with the commonest value, a string without
    /// escapes, handled here.
    void skip_value() {
        skip_ws();
        switch (cur()) {
            case '"': return skip_string();
            case '{': return skip_object();
            case '[': return skip_array();
            default: return parse_value(nullptr);
        }
    }
    /// An object or array validated: the checks of parse_object and
    /// parse_array in the same order, nothing built.
    void skip_object();
    void skip_array();
    /// Reads a string whose opening quote is next.
    void parse_string(std::string* out);
    /// Validates a string whose opening quote is next, without keeping it.
    void skip_string() {
        const char* close = plain_run_end_padded(p_ + 1);
        if (*close != '"') return parse_string(nullptr);
        p_ = close + 1;
    }
    /// Reads a string whose opening quote is next; the view points into the
    /// text when there were no escapes, else into `scratch`.
    std::string_view parse_string_view(std::string& scratch) {
        const char* start = p_ + 1;
        const char* close = plain_run_end_padded(start);
        if (*close == '"') {
            // No escapes: the text can be used where it stands.
            p_ = close + 1;
            return std::string_view(start, static_cast<std::size_t>(close - start));
        }
        parse_string(&scratch);
        return scratch;
    }

    /// Reads the name of the next object member (its opening quote is next,
    /// after white space); `member_colon` then reads the colon.
    std::string_view member_key(std::string& scratch) {
        skip_ws();
        return member_key_here(scratch);
    }
    /// The same where white space was just skipped: at the first member
    /// after the opening brace, or after object_continues().
    std::string_view member_key_here(std::string& scratch) {
        if (cur() != '"') fail_member_key();
        return parse_string_view(scratch);
    }
    void member_colon() {
        skip_ws();
        if (cur() != ':') fail_member_colon();
        eat();
    }
    /// After an object member or array element: true when another follows
    /// (its comma consumed and the white space after it skipped), false when
    /// the closing bracket was consumed.
    bool object_continues() { return continues('}', "EOF while parsing an object", "expected `,` or `}`"); }
    bool array_continues() { return continues(']', "EOF while parsing a list", "expected `,` or `]`"); }

    /// Opens an array or object level: enforces the nesting limit.
    void enter() {
        if (--depth_left_ == 0) fail_at_peek("recursion limit exceeded");
    }
    void leave() { ++depth_left_; }

    /// Describes the value that starts here, as in "integer `7`", consuming
    /// it when it is a scalar.
    std::string describe_unexpected();

    /// Fail with the parts of the reason joined; the text is made once, with
    /// room for the position that format() adds.
    [[noreturn]] void fail_at_peek(std::initializer_list<std::string_view> reason) const;
    [[noreturn]] void fail_here(std::initializer_list<std::string_view> reason) const;
    [[noreturn]] void fail_at_peek(std::string_view reason) const { fail_at_peek({reason}); }
    [[noreturn]] void fail_here(std::string_view reason) const { fail_here({reason}); }

    /// Fails with "trailing characters" unless only white space is left.
    void expect_end() {
        skip_ws();
        if (!at_end()) fail_at_peek("trailing characters");
    }

    /// Formats a failure with its line and column in the text (in the
    /// reason's own buffer).
    std::string format(ParseFailure&& f) const;

private:
    /// Build into `out`, which is never null (validation is skip_array and
    /// skip_object).
    void parse_array(nlohmann::json* out);
    void parse_object(nlohmann::json* out);
    void parse_number(nlohmann::json* out);
    /// Reads `word` (true, false or null), whose first letter is next. The
    /// padding after the text lets it be compared at once; a text that ends
    /// early differs from it at its NUL.
    void parse_ident(std::string_view word) {
        if (std::memcmp(p_, word.data(), word.size()) != 0) fail_ident(word);
        p_ += word.size();
    }
    /// Fails where the text stops matching `word`.
    [[noreturn]] void fail_ident(std::string_view word);
    unsigned read_hex4();
    /// The character of the escape after a backslash (consumed).
    char32_t read_escape();
    bool continues(char close, const char* eof_reason, const char* expected_reason) {
        skip_ws();
        const unsigned char c = cur();
        if (c == ',') {
            eat();
            skip_ws();
            if (cur() == close) fail_at_peek("trailing comma");
            return true;
        }
        if (c == close) {
            eat();
            return false;
        }
        fail_at_peek(at_end() ? eof_reason : expected_reason);
    }
    [[noreturn]] void fail_member_key() const;
    [[noreturn]] void fail_member_colon() const;

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_left_ = 128;
    bool check_numbers_ = false;
};

}  // namespace kestrine::protocol::detail
