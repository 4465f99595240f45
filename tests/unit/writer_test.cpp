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
    for (int c = 0; c < 0x80; ++c) samples.push_back(std::string("x") + static_cast<char>(c) + "y");
    for (const std::string& s : samples) {
        EXPECT_EQ(as_json_string(s), nlohmann::json(s).dump(-1, ' ', false)) << "byte string: " << s;
    }
}

TEST(Writer, EscapeForms) {
    EXPECT_EQ(as_json_string("\b\t\n\f\r\x01\x1f\"\\/"), R"("\b\t\n\f\r\u0001\u001f\"\\/")");
}

TEST(Writer, EnvelopesHaveFixedMemberOrderAndSortedResults) {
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
    const EnvelopeText t = to_json_text(make_response("1", nlohmann::json("\xFF")));
    EXPECT_FALSE(t.text);
    EXPECT_FALSE(t.error.empty());
}

}  // namespace
}  // namespace kestrine::protocol
