/*
 * Checks the JSON writer at two levels: single strings, compared byte for byte with nlohmann's
 * compact dump or a literal, and whole JSON-RPC envelopes, compared with their exact text. The
 * string tests go through one helper that appends to an empty buffer, and the long-string test
 * also reads the output back.
 */
#include "service/answers.h"
#include "protocol/json_reader.h"
#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace kestrine::protocol {
namespace {

std::string as_json_string(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

TEST(Writer, StringEscapesMatchTheJsonLibrary) {
    std::vector<std::string> samples = {"", "plain", "a/b", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\x7F"};
    // Covers all of ASCII, NUL included: it is added as a char, so it does not end the string.
    for (int c = 0; c < 0x80; ++c) samples.push_back(std::string("x") + static_cast<char>(c) + "y");
    for (const std::string& s : samples) {
        EXPECT_EQ(as_json_string(s), nlohmann::json(s).dump(-1, ' ', false)) << "byte string: " << s;
    }
}

TEST(Writer, EscapesAnywhereInLongStringsMatchTheJsonLibrary) {
    // Long strings are scanned eight bytes at a time; put each special byte
    // at every offset, next to non-ASCII bytes that must not be mistaken.
    for (const char special : {'"', '\\', '\x00', '\x1f', '\n'}) {
        for (std::size_t at = 0; at < 24; ++at) {
            std::string s(24, 'a');
            s.replace(0, 2, "\xC3\xA9");
            s[at] = special;
            // Overwriting one half of the two-byte é would leave invalid UTF-8, on which dump
            // throws, so the whole pair is replaced.
            if (at < 2) s.replace(0, 2, std::string(1, special) + "b");
            EXPECT_EQ(as_json_string(s), nlohmann::json(s).dump(-1, ' ', false)) << "offset " << at;
            const auto back = read_json_document(as_json_string(s));
            ASSERT_TRUE(back.value) << back.error;
            EXPECT_EQ(back.value->get<std::string>(), s) << "offset " << at;
        }
    }
}

TEST(Writer, EscapeForms) {
    EXPECT_EQ(as_json_string("\b\t\n\f\r\x01\x1f\"\\/"), R"("\b\t\n\f\r\u0001\u001f\"\\/")");
}

TEST(Writer, EnvelopesHaveFixedMemberOrderAndSortedResults) {
    // Keys are given out of order on purpose: results come out sorted at each depth, while the
    // envelope keeps jsonrpc before id.
    nlohmann::json result = {{"version", "1"}, {"success", true}, {"message", "m"},
                             {"nested", {{"z", 1}, {"a", nullptr}}}};
    EXPECT_EQ(to_json_text(make_response("id", result)).text,
              R"({"jsonrpc":"2.0","id":"id","result":{"message":"m","nested":{"a":null,"z":1},"success":true,"version":"1"}})");
    EXPECT_EQ(to_json_text(ResponseEnvelope::error("unknown", ErrorObject::parse_error("x at line 1 column 1"))).text,
              R"({"jsonrpc":"2.0","id":"unknown","error":{"code":-32700,"message":"Parse error: x at line 1 column 1"}})");
    ErrorObject with_data{-32603, "m", nlohmann::json{{"k", 2}}};
    EXPECT_EQ(to_json_text(ResponseEnvelope::error("i", with_data)).text,
              R"({"jsonrpc":"2.0","id":"i","error":{"code":-32603,"message":"m","data":{"k":2}}})");
}

TEST(Writer, InvalidTextInAResultIsReportedNotWritten) {
    // The byte 0xFF never occurs in UTF-8; the json value holds it unchecked, so the failure
    // surfaces only on writing.
    const EnvelopeText t = to_json_text(make_response("1", nlohmann::json("\xFF")));
    EXPECT_FALSE(t.text);
    EXPECT_FALSE(t.error.empty());
}

}  // namespace
}  // namespace kestrine::protocol
