// Finding the end of a run of JSON string bytes that need no escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrine::protocol::detail {

/// JSON white space: space, tab, line feed, carriage return.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// A byte that a JSON string cannot hold as it stands: `"`, `\` or a
/// control character below 0x20.
inline bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

#ifdef __SSE2__
/// Which of the sixteen bytes at `p` are needs_escape bytes, as a bit mask.
inline unsigned escape_mask(const char* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(w, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'));
    // A byte at most 0x1F is its own minimum with 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1F)), w);
    const __m128i hit = _mm_or_si128(_mm_or_si128(quote, backslash), control);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

/// Number of leading bytes of [p, p + n) that are neither `"`, `\` nor a
/// control character below 0x20, found sixteen bytes at a time where the
/// CPU has SSE2 (every x86-64 does), else eight at a time.
inline std::size_t plain_string_run(const char* p, std::size_t n) {
    std::size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        if (const unsigned mask = escape_mask(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t quote_x = w ^ (ones * '"');
        const std::uint64_t backslash_x = w ^ (ones * '\\');
        // The lowest flagged byte is exact: a byte is flagged when it is zero
        // after the xor (the character itself) or below 0x20; borrows only
        // run upwards, and bytes >= 0x80 are never flagged.
        const std::uint64_t hit =
            (((quote_x - ones) & ~quote_x) | ((backslash_x - ones) & ~backslash_x) | ((w - ones * 0x20) & ~w)) & highs;
        if (hit) return i + static_cast<std::size_t>(__builtin_ctzll(hit) >> 3);
    }
    while (i < n && !needs_escape(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

/// The first byte from `p` on that is `"`, `\` or a control character, in
/// a text followed by a NUL byte (which ends the scan) and at least fifteen
/// more readable bytes: no length to check.
inline const char* plain_run_end_padded(const char* p) {
#ifdef __SSE2__
    for (;; p += 16) {
        if (const unsigned mask = escape_mask(p)) return p + __builtin_ctz(mask);
    }
#else
    while (!needs_escape(static_cast<unsigned char>(*p))) ++p;
    return p;
#endif
}

}  // namespace kestrine::protocol::detail
