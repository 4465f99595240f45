#include "base/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrine {
namespace {

/// Length of the maximal prefix of a valid sequence at `s[i]` (at least 1),
/// which is what one U+FFFD replaces.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t need;
    // The range allowed for the second byte. It is narrower after E0 and F0, where lower values
    // would be overlong forms, after ED, where higher ones would be surrogates, and after F4,
    // where they would pass U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // E2 82 41 gives 2, so one replacement covers E2 82 and the 41 is kept. ED A0 80 gives 1,
    // because A0 is out of range after ED, and its three bytes are replaced one by one.
    std::size_t k = 1;
    if (i + k < s.size() && byte(i + k) >= lo && byte(i + k) <= hi) {
        ++k;
        while (k <= need && i + k < s.size() && (byte(i + k) & 0xC0) == 0x80) ++k;
    }
    return k;
}

// Counts the ASCII bytes from i on; 0 when s[i] is not ASCII or i is at the end. Callers advance
// by the result and must check for the end before looking at the next byte.
std::size_t ascii_run(std::string_view s, std::size_t i) {
    const std::size_t start = i;
#ifdef __SSE2__
    // Sixteen bytes at a time: request lines are mostly ASCII.
    while (i + 16 <= s.size()) {
        // The mask has one bit per byte, set where the byte is 0x80 or above, so the number of
        // trailing zeros is the offset of the first non-ASCII byte.
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
        if (high != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(high));
        i += 16;
    }
    // The tail, by one last load that overlaps what was already seen.
    if (i < s.size() && s.size() >= 16) {
        // With 20 bytes and i at 16 the load starts at 4, and shifting by 12 drops the bits of
        // bytes 4 to 15, leaving bit 0 for byte 16. The load stays inside the text because the
        // text has at least 16 bytes.
        const std::size_t last = s.size() - 16;
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + last))) >>
                         (i - last);
        return (high != 0 ? i + static_cast<std::size_t>(__builtin_ctz(high)) : s.size()) - start;
    }
#endif
    // Reached for texts under 16 bytes, or for any length without SSE2. A word with a high bit set
    // ends this loop, and the byte loop after it finds the exact place. memcpy allows the load at
    // any alignment.
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i - start;
}

bool is_white_space(char32_t c) {
    // The code points with the Unicode White_Space property. Zero-width space (U+200B) and the
    // byte order mark (U+FEFF) are not among them, so trimming keeps them.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Relies on len being the checked length of the sequence at i; bounds and continuation bits are
// not looked at again. E2 82 AC with length 3 becomes 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (len) {
        case 1: return byte(i);
        case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        default:
            return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                   (byte(i + 3) & 0x3F);
    }
}

}  // namespace

// Gives 1 to 4 for a well-formed sequence and 0 for a malformed or cut-off one. The index i must
// lie inside s, since its byte is read at once.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    const std::size_t left = s.size() - i;
    if (b0 < 0x80) return 1;
    auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char b1 = byte(i + 1);
        // Shuts out overlong forms after E0 and encoded surrogates after ED, which have the right
        // bit pattern but are not valid UTF-8.
        const bool second_ok = (b0 == 0xE0)   ? (b1 >= 0xA0 && b1 <= 0xBF)
                               : (b0 == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F)
                                              : (b1 & 0xC0) == 0x80;
        return second_ok && cont(i + 2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char b1 = byte(i + 1);
        // The same for four bytes: below 0x90 after F0 would be overlong, and above 0x8F after F4
        // would exceed U+10FFFF.
        const bool second_ok = (b0 == 0xF0)   ? (b1 >= 0x90 && b1 <= 0xBF)
                               : (b0 == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F)
                                              : (b1 & 0xC0) == 0x80;
        return second_ok && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        i += ascii_run(bytes, i);
        if (i >= bytes.size()) break;
        const std::size_t len = valid_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    // A first guess, not a bound: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t run = ascii_run(bytes, i);
        out.append(bytes.data() + i, run);
        i += run;
        if (i >= bytes.size()) break;
        const std::size_t len = valid_sequence_length(bytes, i);
        if (len) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // At least 1, so the loop moves on whatever the byte is.
            i += invalid_prefix_length(bytes, i);
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // The usual line starts and ends with printable ASCII: nothing to trim.
    const auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = valid_sequence_length(text, begin);
        // Malformed bytes end the trimming and stay in the result; the length test also keeps
        // decode_at from seeing them.
        if (len == 0 || !is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    // If the whole text was white space, begin has already reached the end, so this loop does not
    // run and the result is empty.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The sequence must fill exactly the bytes up to end. For "a" followed by C2 A0, start
        // steps back from index 2 to 1, the length is 2, U+00A0 is white space, and end becomes 1.
        const std::size_t len = valid_sequence_length(text, start);
        if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Expects a Unicode scalar value; surrogates and values above U+10FFFF are not checked for. U+0307
// takes the two-byte branch and becomes CC 87.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string decode_utf8(std::string_view valid_utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < valid_utf8.size();) {
        // The minimum of 1 keeps the loop moving if the input is malformed after all: the lone
        // byte E9 would then be taken as U+00E9.
        const std::size_t len = std::max<std::size_t>(1, valid_sequence_length(valid_utf8, i));
        out.push_back(decode_at(valid_utf8, i, len));
        i += len;
    }
    return out;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // This is the GNU strerror_r, which may return a fixed string and leave buf untouched, so the
    // returned pointer is what has to be used.
    const char* description = strerror_r(errnum, buf, sizeof buf);
    return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

/// U+2028, U+2029, U+202A..U+202E or U+2066..U+2069 encoded at `k`, else 0.
char32_t invisible_format_at(std::string_view text, std::size_t k) {
    if (k + 2 >= text.size() || static_cast<unsigned char>(text[k]) != 0xE2) return 0;
    const unsigned char b1 = static_cast<unsigned char>(text[k + 1]);
    const unsigned char b2 = static_cast<unsigned char>(text[k + 2]);
    // The lead byte E2 accounts for the 0x2000. E2 80 AE gives 0x2000 | 0 | 0x2E, which is U+202E;
    // the value counts only if the byte ranges below match.
    const char32_t cp = 0x2000 | static_cast<char32_t>((b1 & 0x3F) << 6) | (b2 & 0x3F);
    if ((b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) return cp;
    return 0;
}

}  // namespace

// Works byte by byte, and whatever matches no branch is copied as it is, including malformed
// UTF-8. Use append_readable where such bytes must show.
void append_visible(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t k = 0; k < text.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // Two digits in every case: the escape byte 0x1B comes out as \x1b.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else if (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
            // C1 controls (U+0080 to U+009F) act as escapes on some terminals.
            const unsigned char low = static_cast<unsigned char>(text[++k]);
            out += "\\u{";
            out.push_back(kHex[low >> 4]);
            out.push_back(kHex[low & 0xF]);
            out += "}";
        } else if (const char32_t format = invisible_format_at(text, k)) {
            // Line and paragraph separators and the bidirectional overrides
            // can make a log line read as something it is not.
            out += "\\u{";
            out.push_back(kHex[(format >> 12) & 0xF]);
            out.push_back(kHex[(format >> 8) & 0xF]);
            out.push_back(kHex[(format >> 4) & 0xF]);
            out.push_back(kHex[format & 0xF]);
            out += "}";
            // Together with the loop's own increment this passes all three bytes of the sequence.
            k += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_visible(out, text);
    return out;
}

namespace {

/// Characters that show nothing, end the line or turn the direction of what
/// follows, so that two texts that differ can look alike.
bool is_hidden_mark(char32_t cp) {
    return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || cp == 0x2060 ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

void append_readable(std::string& out, std::string_view text, bool ascii_only) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t k = 0; k < text.size();) {
        const std::size_t run = ascii_run(text, k);
        append_visible(out, text.substr(k, run));
        k += run;
        if (k >= text.size()) break;
        const std::size_t len = valid_sequence_length(text, k);
        if (len == 0) {
            // Shown as the byte it is, not as what a terminal might make of it.
            const unsigned char c = static_cast<unsigned char>(text[k++]);
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            continue;
        }
        const char32_t cp = decode_at(text, k, len);
        // ASCII was consumed by the run above, so the first test picks out exactly the C1
        // controls, U+0080 to U+009F.
        if (cp <= 0x9F || ascii_only || is_hidden_mark(cp)) {
            out += "\\u{";
            int shift = 20;
            while (shift > 0 && (cp >> shift) == 0) shift -= 4;
            for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
            out += "}";
        } else {
            out.append(text.substr(k, len));
        }
        k += len;
    }
}

std::string escape_invisibles_in_json(std::string_view json) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(json.size());
    for (std::size_t k = 0; k < json.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(json[k]);
        char32_t cp = 0;
        std::size_t length = 1;
        if (c == 0x7F) {
            cp = 0x7F;
        } else if (c == 0xC2 && k + 1 < json.size() && static_cast<unsigned char>(json[k + 1]) >= 0x80 &&
                   static_cast<unsigned char>(json[k + 1]) <= 0x9F) {
            cp = static_cast<unsigned char>(json[k + 1]);
            length = 2;
        } else if ((cp = invisible_format_at(json, k)) != 0) {
            length = 3;
        }
        if (cp == 0) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
        k += length - 1;
    }
    return out;
}

// The views point into text, which must outlive them. Blank lines are left out, so "a\r\n\nb"
// gives "a" and "b", and a last line without a newline still counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string quote_client_text(std::string_view text) {
    // A text of exactly the limit is returned whole. Past this test, text[cut] below is within
    // bounds.
    if (text.size() <= kQuotedTextBytes) return std::string(text);
    std::size_t cut = kQuotedTextBytes;
    // Back to the start of the sequence the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string quoted(text.substr(0, cut));
    // The note comes on top of the limit and gives the full size, so a shortened quote can be told
    // from a complete one.
    quoted += " [... " + std::to_string(text.size()) + " bytes in all]";
    return quoted;
}

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Pure ASCII needs neither decoding nor the locale.
    if (ascii) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    // The built-in C.UTF-8 locale carries the Unicode simple mappings; the
    // two context- or length-changing mappings are applied here.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const std::u32string cps = decode_utf8(text);
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const char32_t cp = cps[k];
        if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
            append_utf8(out, U'i');
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
            const auto cased = [&](std::size_t i) { return utf8 && iswalpha_l(static_cast<wint_t>(cps[i]), utf8); };
            // Final means a letter before and none after. In "ΟΔΟΣ" the last letter becomes
            // U+03C2, while in "ΣΑ" the sigma has nothing before it and becomes U+03C3. Without
            // the locale no character counts as a letter, so each sigma takes the ordinary form.
            const bool final_form = k > 0 && cased(k - 1) && !(k + 1 < cps.size() && cased(k + 1));
            append_utf8(out, final_form ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
        }
    }
    return out;
}

}  // namespace kestrine
