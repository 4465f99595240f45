/*
 * Pins down the exact text of a log line and the reading of the level filter. The format tests
 * pass the time in as seconds and microseconds and the colour choice as a flag, so format_line
 * gives the same bytes on every run. The filter tests parse a text and then ask for the level that
 * applies to this program's target; pieces that cannot be understood turn into notices and do not
 * fail the parse.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

namespace kestrine::logging {
namespace {

// 2025-03-01T12:00:00Z
constexpr std::int64_t kStamp = 1740830400;

// The level is right-aligned to five columns, which leaves two spaces before INFO and one before
// ERROR. Microseconds are padded to six digits, so 5 prints as 000005.
TEST(LoggerFormat, PlainLine) {
    EXPECT_EQ(format_line(Level::Info, "Handling request", {{"id", "7"}, {"method", "list"}}, false, kStamp, 123456),
              "2025-03-01T12:00:00.123456Z  INFO kestrine_core: Handling request id=7 method=list\n");
    EXPECT_EQ(format_line(Level::Error, "Failed", {{"line", std::uint64_t{42}}}, false, kStamp, 5),
              "2025-03-01T12:00:00.000005Z ERROR kestrine_core: Failed line=42\n");
    EXPECT_EQ(format_line(Level::Trace, "t", {}, false, 0, 0), "1970-01-01T00:00:00.000000Z TRACE kestrine_core: t\n");
}

TEST(LoggerFormat, ColouredLine) {
    EXPECT_EQ(format_line(Level::Warn, "w", {{"k", "v"}}, true, kStamp, 0),
              "\x1b[2m2025-03-01T12:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mkestrine_core:\x1b[0m w "
              "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n");
}

TEST(LoggerFormat, ControlCharactersInTextAreEscaped) {
    // A raw newline or escape sequence in a value could forge a second line or recolour the
    // terminal. U+009B, a control character of two bytes, is escaped as a code point, while the
    // accented letter and the backslash pass through.
    EXPECT_EQ(format_line(Level::Debug, "a\nb", {{"id", "x\x1b[31m\r\t\x7f\xc2\x9b\xc3\xa9\\"}}, false, kStamp, 0),
              "2025-03-01T12:00:00.000000Z DEBUG kestrine_core: a\\nb id=x\\x1b[31m\\r\\t\\x7f\\u{9b}\xc3\xa9\\\n");
}

// The literals are split because a \x escape swallows every hex digit after it: \xa8b would be
// read as one number.
TEST(LoggerFormat, SeparatorsAndBidiOverridesAreEscaped) {
    // U+2028, U+2029, U+202E, U+2066 and U+2069 are escaped; U+202F and
    // U+2065 (neighbours) and U+2000 stay as they are.
    EXPECT_EQ(format_line(Level::Info,
                          "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xae" "d\xe2\x81\xa6" "e\xe2\x81\xa9"
                          "f\xe2\x80\xaf" "g\xe2\x81\xa5" "h\xe2\x80\x80",
                          {{"id", "\xe2\x80\xaa"}}, false, kStamp, 0),
              "2025-03-01T12:00:00.000000Z  INFO kestrine_core: a\\u{2028}b\\u{2029}c\\u{202e}d\\u{2066}e\\u{2069}"
              "f\xe2\x80\xafg\xe2\x81\xa5h\xe2\x80\x80 id=\\u{202a}\n");
}

struct FilterCase {
    std::string text;
    Level expected;
    std::size_t notices;
};

class FilterParsing : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterParsing, LevelForOurTarget) {
    const Filter f = parse_filter(GetParam().text);
    EXPECT_EQ(f.max_level_for(kTarget), GetParam().expected) << GetParam().text;
    EXPECT_EQ(f.notices.size(), GetParam().notices) << GetParam().text;
}

// The directive for the target beats the general level in either order, and kestrine matches
// kestrine_core as a prefix. With no usable directive the level is Error, but a valid one for
// another target alone gives Off.
INSTANTIATE_TEST_SUITE_P(
    Logger, FilterParsing,
    ::testing::Values(FilterCase{"", Level::Error, 0}, FilterCase{"info", Level::Info, 0},
                      FilterCase{"DEBUG", Level::Debug, 0}, FilterCase{"off", Level::Off, 0},
                      FilterCase{"kestrine_core=debug", Level::Debug, 0},
                      FilterCase{"kestrine=trace", Level::Trace, 0},
                      FilterCase{"other=trace", Level::Off, 0},
                      FilterCase{"warn,kestrine_core=trace", Level::Trace, 0},
                      FilterCase{"kestrine_core=trace,warn", Level::Trace, 0},
                      FilterCase{"loud,info", Level::Info, 1}, FilterCase{",,info,,", Level::Info, 0},
                      FilterCase{"=info", Level::Error, 1}, FilterCase{"x=loud", Level::Error, 1},
                      FilterCase{"bad piece", Level::Error, 1}));

TEST(LoggerFilter, NoticeNamesThePiece) {
    const Filter f = parse_filter("loud,info");
    ASSERT_EQ(f.notices.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(f.notices[0].rfind("ignoring `loud`: ", 0), 0u);
}

}  // namespace
}  // namespace kestrine::logging
