// Finding the end of a run of JSON string bytes that need no escaping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrine::protocol::detail {

inline constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

/// Number of leading bytes of [p, p + n) that are neither `"`, `\` nor a
/// control character below 0x20. Short runs, the usual case, are tested
/// byte by byte; long ones eight bytes at a time.
inline std::size_t plain_string_run(const char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && i < 16; ++i) {
        if (kNeedsEscape[static_cast<unsigned char>(p[i])]) return i;
    }
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t backslash = w ^ (ones * '\\');
        // A byte is flagged when it is zero after the xor (the character
        // itself) or below 0x20; bytes >= 0x80 are never flagged.
        const std::uint64_t hit = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                  ((w - ones * 0x20) & ~w);
        if (hit & highs) break;
    }
    for (; i < n; ++i) {
        if (kNeedsEscape[static_cast<unsigned char>(p[i])]) break;
    }
    return i;
}

}  // namespace kestrine::protocol::detail
