// Finding the end of a run of JSON string bytes that need no escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrine::protocol::detail {

/// JSON white space: space, tab, line feed, carriage return.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Number of leading bytes of [p, p + n) that are neither `"`, `\` nor a
/// control character below 0x20, found eight bytes at a time.
inline std::size_t plain_string_run(const char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t backslash = w ^ (ones * '\\');
        // The lowest flagged byte is exact: a byte is flagged when it is zero
        // after the xor (the character itself) or below 0x20; borrows only
        // run upwards, and bytes >= 0x80 are never flagged.
        const std::uint64_t hit =
            (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w)) & highs;
        if (hit) return i + static_cast<std::size_t>(__builtin_ctzll(hit) >> 3);
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return i;
}

}  // namespace kestrine::protocol::detail
