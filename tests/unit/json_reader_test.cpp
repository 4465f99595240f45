/*
 * Fixes how one request line is turned into a request, down to the wording and column of the error
 * texts. A line goes through `read_request`, which gives either a `Request` or an error string, or
 * through a `RequestReader` fed from a `PaddedCopy`, which gives a view. The `params` member is
 * checked during that read but built only on request, and `read_json_document` serves as the
 * reference for the built value. The last test compares answers written directly from the
 * request's texts with those of the general writer.
 */
#include "service/answers.h"
#include "protocol/json_reader.h"
#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace kestrine::protocol {
namespace {

// Returns the marker `<read>` when the line is accepted. It equals no expected error text, so a
// line that wrongly passes shows up as an ordinary mismatch.
std::string reading_error(std::string_view line) {
    auto result = read_request(line);
    if (auto* e = std::get_if<std::string>(&result)) return *e;
    return "<read>";
}

// `error` is the complete text, position included. A change of wording or of the counting of
// columns breaks the case.
struct BadLine {
    std::string line;
    std::string error;
};

class MalformedRequest : public ::testing::TestWithParam<BadLine> {};

TEST_P(MalformedRequest, GivesExactErrorText) {
    EXPECT_EQ(reading_error(GetParam().line), GetParam().error) << GetParam().line;
}

// The column counts the bytes consumed so far. In the first line the 7 is byte 23 and is reported
// there, and `null` in its place ends at byte 26. An array or object is refused before its bracket
// is consumed, hence column 22 for `[1]`. A missing member is noticed at the closing bracket, and
// the first one missing in the order `jsonrpc`, `id`, `method` is named, so `{}` complains about
// `jsonrpc`.
INSTANTIATE_TEST_SUITE_P(
    Reader, MalformedRequest,
    ::testing::Values(
        BadLine{R"({"jsonrpc":"2.0","id":7,"method":"list"})",
                "invalid type: integer `7`, expected a string at line 1 column 23"},
        BadLine{R"({"jsonrpc":"2.0","id":-7,"method":"list"})",
                "invalid type: integer `-7`, expected a string at line 1 column 24"},
        BadLine{R"({"jsonrpc":"2.0","id":1.5,"method":"list"})",
                "invalid type: floating point `1.5`, expected a string at line 1 column 25"},
        BadLine{R"({"jsonrpc":"2.0","id":null,"method":"list"})",
                "invalid type: null, expected a string at line 1 column 26"},
        BadLine{R"({"jsonrpc":"2.0","id":true,"method":"list"})",
                "invalid type: boolean `true`, expected a string at line 1 column 26"},
        BadLine{R"({"jsonrpc":"2.0","id":[1],"method":"list"})",
                "invalid type: sequence, expected a string at line 1 column 22"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":{}})",
                "invalid type: map, expected a string at line 1 column 35"},
        BadLine{R"({"jsonrpc":"2.0","method":"list"})", "missing field `id` at line 1 column 33"},
        BadLine{R"({"method":"list"})", "missing field `jsonrpc` at line 1 column 17"},
        BadLine{R"({"jsonrpc":"2.0","id":"1"})", "missing field `method` at line 1 column 26"},
        BadLine{R"({})", "missing field `jsonrpc` at line 1 column 2"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"a","method":"b"})",
                "duplicate field `method` at line 1 column 47"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","params":1,"params":2,"method":"b"})",
                "duplicate field `params` at line 1 column 45"},
        BadLine{R"(["2.0","1","list"])", "invalid length 3, expected struct Request with 4 elements at line 1 column 18"},
        BadLine{R"([])", "invalid length 0, expected struct Request with 4 elements at line 1 column 2"},
        BadLine{R"(["2.0","1","list",null,5])", "trailing characters at line 1 column 24"},
        BadLine{R"(["2.0",1,"list",null])", "invalid type: integer `1`, expected a string at line 1 column 8"},
        BadLine{"42", "invalid type: integer `42`, expected struct Request at line 1 column 2"},
        BadLine{R"("hello")", "invalid type: string \"hello\", expected struct Request at line 1 column 7"},
        BadLine{"true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
        BadLine{"null", "invalid type: null, expected struct Request at line 1 column 4"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"list"}{"a":1})", "trailing characters at line 1 column 43"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"list"} x)", "trailing characters at line 1 column 44"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"list")", "EOF while parsing an object at line 1 column 41"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"list",})", "trailing comma at line 1 column 43"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"list","x":[1,]})", "trailing comma at line 1 column 50"},
        BadLine{R"({"jsonrpc":"2.0","id":"1" "method":"list"})", "expected `,` or `}` at line 1 column 27"},
        BadLine{R"({"jsonrpc" "2.0"})", "expected `:` at line 1 column 12"},
        BadLine{R"({"jsonrpc":})", "expected value at line 1 column 12"},
        BadLine{R"({1:2})", "key must be a string at line 1 column 2"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"x","p":tru})", "expected ident at line 1 column 47"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"x","p":01})", "invalid number at line 1 column 45"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"x","params":1e999})", "number out of range at line 1 column 53"},
        BadLine{R"({"jsonrpc":"2.0","id":"a\qb","method":"x"})", "invalid escape at line 1 column 26"},
        BadLine{"{\"jsonrpc\":\"2.0\",\"id\":\"a\x01\",\"method\":\"x\"}",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        BadLine{R"({"jsonrpc":"2.0","id":"abc)", "EOF while parsing a string at line 1 column 26"},
        BadLine{R"({"jsonrpc":"2.0","id":"1","method":"x","params":[)", "EOF while parsing a list at line 1 column 49"},
        BadLine{"x", "expected value at line 1 column 1"}));

TEST(Reader, ReadsObjectFormAndDropsUnknownMembers) {
    // Unknown members are skipped whatever their depth, and the known ones may follow them.
    auto r = read_request(R"({"extra":{"deep":[1,2,{"x":null}]},"jsonrpc":"1.0","id":"a\"b\u00e9","method":"install","params":{"packageName":"@tavrin/agent"}})");
    ASSERT_TRUE(std::holds_alternative<Request>(r));
    const Request& req = std::get<Request>(r);
    // The reader requires this member to be a string but does not compare it with 2.0; the text is
    // handed on as it came.
    EXPECT_EQ(req.jsonrpc, "1.0");
    EXPECT_EQ(req.id, "a\"b\xC3\xA9");
    EXPECT_EQ(req.method, "install");
    ASSERT_TRUE(req.params());
    EXPECT_EQ((*req.params())["packageName"], "@tavrin/agent");
}

TEST(Reader, EveryFormOfThePlainRequestReadsTheSame) {
    // Member order, white space, the array form and escapes: all of them
    // give the same request.
    for (const char* line : {R"({"jsonrpc":"2.0","id":"7","method":"nope"})", R"({"method":"nope","id":"7","jsonrpc":"2.0"})",
                             R"( { "jsonrpc" : "2.0" , "id" : "7" , "method" : "nope" } )", R"(["2.0","7","nope",null])",
                             R"({"jsonrpc":"2.0","id":"\u0037","method":"nope"})"}) {
        RequestReader reader;
        // The copy is named and lives to the end of the loop body, so it is still there while the
        // view read from it is used.
        const PaddedCopy padded(line);
        const RequestView* read = reader.read(padded.padded());
        // `read` reports failure as a null pointer, so this check has to come before the
        // dereference.
        ASSERT_TRUE(read) << line;
        const RequestView& view = *read;
        EXPECT_EQ(view.jsonrpc, "2.0") << line;
        EXPECT_EQ(view.id, "7") << line;
        EXPECT_EQ(view.method, "nope") << line;
        // The array form has to carry a fourth element, and its null counts as no params, just
        // like a member left out of the object form.
        EXPECT_FALSE(view.params_text) << line;
    }
}

// The null cannot be dropped from the array form: with three elements the line is refused as
// having an invalid length.
TEST(Reader, NullParamsAndArrayFormMeanAbsent) {
    for (const char* line : {R"({"jsonrpc":"2.0","id":"1","method":"list","params":null})",
                             R"(["2.0","1","list",null])", R"([ "2.0" , "1" , "list" , null ])"}) {
        auto r = read_request(line);
        // The streamed text is evaluated only if the assertion fails, and then the variant does
        // hold the error string. Evaluated on success, `std::get` would throw.
        ASSERT_TRUE(std::holds_alternative<Request>(r)) << line << ": " << std::get<std::string>(r);
        EXPECT_FALSE(std::get<Request>(r).params()) << line;
        EXPECT_EQ(std::get<Request>(r).method, "list");
    }
}

// The two halves combine as 0x10000 + (0x3D × 0x400) + 0x200 = 0x1F600, which takes four bytes in
// UTF-8. Encoding each half on its own would give six bytes that are not valid UTF-8.
TEST(Reader, SurrogatePairsDecodeToOneCharacter) {
    auto r = read_request(R"({"jsonrpc":"2.0","id":"\ud83d\ude00","method":"x"})");
    ASSERT_TRUE(std::holds_alternative<Request>(r));
    EXPECT_EQ(std::get<Request>(r).id, "\xF0\x9F\x98\x80");
}

// The text before the first bracket is 48 characters long, so the bracket of level n stands at
// column 48 + n. The expected columns of the nesting tests follow from this.
std::string nested(std::size_t depth) {
    return R"({"jsonrpc":"2.0","id":"1","method":"x","params":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

// The limit allows 127 open levels. The request's own brace takes one, so 126 arrays fit, and the
// 127th array would be level 128. It stands at column 48 + 127 = 175.
TEST(Reader, NestingLimitCountsTheRequestAsFirstLevel) {
    EXPECT_TRUE(std::holds_alternative<Request>(read_request(nested(126))));
    const std::string too_deep = reading_error(nested(127));
    EXPECT_EQ(too_deep, "recursion limit exceeded at line 1 column 175");
}

TEST(Reader, HundredThousandNestedArraysFailWithoutCrashing) {
    // The column is the same as for 127 arrays: reading stops at the first bracket past the limit,
    // so the stack used does not grow with the length of the line.
    EXPECT_EQ(reading_error(nested(100000)), "recursion limit exceeded at line 1 column 175");
    // At the top level the first element of the array form must be a string.
    EXPECT_EQ(reading_error(std::string(100000, '[')), "invalid type: sequence, expected a string at line 1 column 1");
    // No request encloses the arrays here, so all 127 levels are theirs, and the 128th bracket
    // fails at column 128.
    EXPECT_EQ(read_json_document(std::string(100000, '[')).error, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonDocument, ReportsLineAndColumnAndRejectsTrailingText) {
    EXPECT_EQ(read_json_document("{\n  \"a\": 1,\n}").error, "trailing comma at line 3 column 1");
    EXPECT_EQ(read_json_document("{\"version\":\"1\"} x").error, "trailing characters at line 1 column 17");
    // Column 0 means that no byte was consumed.
    EXPECT_EQ(read_json_document("").error, "EOF while parsing a value at line 1 column 0");
    // White space may surround the document, and a newline after it is no trailing text.
    auto ok = read_json_document(" {\"a\":1,\"a\":2} \n");
    ASSERT_TRUE(ok.value);
    // A repeated key is allowed in a document and the last value wins. This differs from the
    // request's own members, where a second `method` or `params` is an error.
    EXPECT_EQ((*ok.value)["a"], 2);
}

}  // namespace
}  // namespace kestrine::protocol

namespace kestrine::protocol {
namespace {

// params is validated while the line is read, as strictly as building it
// would (the texts and positions are those of the reader that built it),
// and built only when asked for, to the same value.
TEST(Params, ValidatedWhenReadBuiltWhenAsked) {
    // Positions in `error` count from the start of the whole request line, where params begin at
    // column 49.
    struct Case {
        std::string params;
        std::string error;  // empty: read, and built to the same value as a document
    };
    const std::vector<Case> cases = {
        {R"({"packageName":"@tavrin/agent","version":"2.0.0"})", ""},
        {R"({"a":1,"a":2,"deep":[{"x":[1.5e3,-0,true,null]}],"s":"\u00e9\n\ud83d\ude00"})", ""},
        {R"( [ 1 , "two" , { } ] )", ""},
        {"18446744073709551616", ""},
        {"1e400", "number out of range at line 1 column 53"},
        {R"({"n":-1e999})", "number out of range at line 1 column 59"},
        {R"({"s":"\x"})", "invalid escape at line 1 column 56"},
        {R"({"s":"\ud800"})", "unexpected end of hex escape at line 1 column 60"},
        {R"({"a" 1})", "expected `:` at line 1 column 54"},
        {R"([1,])", "trailing comma at line 1 column 52"},
        {"nul", "expected ident at line 1 column 52"},
    };
    for (const Case& c : cases) {
        const std::string line = R"({"jsonrpc":"2.0","id":"1","method":"x","params":)" + c.params + "}";
        auto r = read_request(line);
        if (!c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.params;
            EXPECT_EQ(std::get<std::string>(r), c.error) << c.params;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Request>(r)) << c.params << ": " << std::get<std::string>(r);
        const auto built = std::get<Request>(r).params();
        ASSERT_TRUE(built) << c.params;
        // The reference is read from the params text alone, so both ways of building have to agree
        // on repeated keys, escapes and number types.
        EXPECT_EQ(*built, *read_json_document(c.params).value) << c.params;
    }
}

// A member read out of params without building them is the member that
// building them would give.
TEST(Params, AStringMemberIsTheOneTheBuiltValueHolds) {
    // Each case sets a trap for a search through the raw text: the key inside a nested object,
    // inside a string value, as a list element, written with an escape, or as part of a shorter or
    // longer key. With a repeated key the last one counts, so `"a"` followed by 7 yields no string
    // at all. Params that are no object have no members to find.
    const std::vector<std::string> cases = {
        R"({"packageName":"@tavrin/agent","version":"2.0.0"})",
        R"({ "version" : "1" , "packageName" : "a" , "packageName" : "b" })",
        R"({"packageName":"a","packageName":7})",
        R"({"nested":{"packageName":"inner"},"list":["packageName",{"packageName":"x"}],"packageName":"outer"})",
        R"({"package\u004eame":"escaped key","s":"with \"quotes\" and \\ backslash }]"})",
        R"({"packageName":"caf\u00e9 \ud83d\ude00 \"q\""})",
        R"({"packageNam":"short","packageNamee":"long","version":null})",
        R"({"x":"packageName","y":"\"packageName\":\"fake\""})",
        R"({})",
        R"([{"packageName":"in an array"}])",
        R"("packageName")",
        R"(42)",
        R"({"packageName":["a"],"version":{"v":"1"}})",
        "{\t\"packageName\"\n:\r\"spaced\"\t}",
    };
    for (const std::string& params : cases) {
        const std::string line = R"({"jsonrpc":"2.0","id":"1","method":"x","params":)" + params + "}";
        auto r = read_request(line);
        ASSERT_TRUE(std::holds_alternative<Request>(r)) << params;
        const Request& request = std::get<Request>(r);
        // Building the whole value gives the answer that the direct lookup is compared with.
        const nlohmann::json built = *request.params();
        EXPECT_EQ(request.params_is_object(), built.is_object()) << params;
        for (const char* key : {"packageName", "version", "s"}) {
            std::optional<std::string> expected;
            // `built` is const, and nlohmann's const `operator[]` requires the key to exist, so
            // `contains` has to be asked first. A member that is not a string is expected to be
            // absent and not converted.
            if (built.is_object() && built.contains(key) && built[key].is_string()) expected = built[key].get<std::string>();
            EXPECT_EQ(request.string_param(key), expected) << params << " " << key;
        }
    }
}

// The answers written straight from the line are byte for byte the ones
// the general writer makes.
TEST(DirectAnswers, MatchTheGeneralWriter) {
    // The texts cover what a hand-written writer can get wrong: empty strings, quotes and
    // backslashes, a tab and other control characters, the byte 0x7F, characters of several bytes,
    // and an id of 300 characters.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"1", "nope"}, {"", ""}, {"a\"b\\c", "n/o\tpe"}, {"caf\xC3\xA9 \x7f", "\x01\x1f"}, {std::string(300, 'x'), "m"}};
    for (const auto& [id, method] : texts) {
        // The functions append to the string they are given, so each comparison starts with a
        // fresh one.
        std::string direct;
        append_method_not_found(direct, id, method);
        EXPECT_EQ(direct, *to_json_text(ResponseEnvelope::error(id, ErrorObject::method_not_found(method))).text);
        std::string parse;
        append_parse_error(parse, method);
        // A line that cannot be read has no id to answer with, so the answer carries the id
        // `unknown`. The method text merely stands in as the error message here.
        EXPECT_EQ(parse, *to_json_text(ResponseEnvelope::error("unknown", ErrorObject::parse_error(method))).text);
    }
    // Read from a line: plain texts are copied as they stand, escaped ones
    // are written escaped again.
    RequestReader reader;
    for (const std::string line : {R"({"jsonrpc":"2.0","id":"7","method":"nope"})",
                                   R"({"jsonrpc":"2.0","id":"a\"b","method":"n\u0001"})",
                                   R"(["2.0","","caf\u00e9",{"x":1}])"}) {
        const PaddedCopy padded(line);
        const RequestView* read = reader.read(padded.padded());
        ASSERT_TRUE(read) << line;
        const RequestView& view = *read;
        std::string direct;
        // This overload takes the view, so the answer is made without first building a `Request`.
        // The params in the third line must not show in it.
        append_method_not_found(direct, view);
        EXPECT_EQ(direct, *to_json_text(ResponseEnvelope::error(std::string(view.id),
                                                                ErrorObject::method_not_found(view.method))).text)
            << line;
    }
}

}  // namespace
}  // namespace kestrine::protocol
