// Small text helpers shared by every layer: UTF-8, NUL checks and the
// operating-system error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrine {

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
/// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Length of the well-formed UTF-8 sequence that starts at `s[i]`, or 0
/// when none starts there.
std::size_t valid_sequence_length(std::string_view s, std::size_t i);

/// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with
/// U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// Removes characters with the Unicode White_Space property from both ends
/// of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Appends the UTF-8 encoding of the code point `cp`.
void append_utf8(std::string& out, char32_t cp);

/// The code points of valid UTF-8 text.
std::u32string decode_utf8(std::string_view valid_utf8);

/// True when `s` holds a NUL byte, which no path or program argument can
/// carry.
inline bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

/// Unicode lower-case mapping of UTF-8 text (the locale-independent simple
/// mappings, with the final sigma and the dotted capital I).
std::string to_lower_unicode(std::string_view text);

/// Client text that may be quoted in a log line or a message: at most this
/// many bytes of it.
inline constexpr std::size_t kQuotedTextBytes = 1024;

/// `text` itself when it is short enough to quote; else its first
/// kQuotedTextBytes bytes (ending where a UTF-8 sequence ends), followed by
/// " [... N bytes in all]".
std::string quote_client_text(std::string_view text);

/// Appends `text` with everything that could act on a terminal or hide what
/// a line says written visibly: line feed, carriage return and tab as \n,
/// \r, \t; other C0 controls and DEL as \xNN; C1 controls, U+2028, U+2029
/// and the bidirectional formatting characters (U+202A..U+202E,
/// U+2066..U+2069) as \u{NN} or \u{NNNN}. Everything else as it is.
void append_visible(std::string& out, std::string_view text);
std::string visible(std::string_view text);

/// Appends `text` for a person to read, so that nothing in it acts on a
/// terminal or looks like what it is not: ASCII as append_visible writes it,
/// each byte that is not part of valid UTF-8 as \xNN, and as \u{N} (hex
/// digits, no leading zeros) the C1 controls, U+2028, U+2029, the
/// bidirectional formatting characters and the invisible marks (U+061C,
/// U+200B..U+200F, U+202A..U+202E, U+2060, U+2066..U+2069, U+FEFF), and
/// with `ascii_only` (a terminal whose character set is not UTF-8) every
/// other character outside ASCII too.
void append_readable(std::string& out, std::string_view text, bool ascii_only);

/// JSON text (as a serializer wrote it, C0 controls already escaped) with
/// DEL, the C1 controls, U+2028, U+2029 and the bidirectional formatting
/// characters also written as \uXXXX escapes: the same values, and nothing
/// a terminal acts on.
std::string escape_invisibles_in_json(std::string_view json);

/// The lines of `text` that are not empty, without their line ends (a
/// carriage return before a line feed included), as views into it.
std::vector<std::string_view> lines_of(std::string_view text);

/// Whether `c` is an ASCII letter (whatever the locale says).
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// The system's description of `errnum` followed by " (os error N)".
std::string os_error_text(int errnum);

}  // namespace kestrine
