// Strict JSON reading with exact, position-carrying error texts.
//
// One reader serves both the request line (which has its own shape rules) and
// every JSON file the service reads (manifests, backup records, audit
// reports), so all of them share one grammar, one nesting limit and one set
// of error texts.
#pragma once

#include <nlohmann/json.hpp>

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrine::protocol {

/// Arrays and objects may nest at most this deep; the outermost counts as 1.
inline constexpr int kMaxNesting = 127;

/// Bytes the readers may look at after the end of a text: the first is NUL,
/// so that the end stops every scan without being checked for, and the rest
/// let strings be scanned sixteen bytes at a time.
inline constexpr std::size_t kTextPadding = 16;

/// A text followed in memory by kTextPadding readable bytes, the first of
/// them NUL.
class PaddedText {
public:
    /// `text` must be followed so; the caller vouches for it.
    static PaddedText assume(std::string_view text) {
        assert(text.data()[text.size()] == '\0');
        return PaddedText(text);
    }
    std::string_view text() const { return text_; }

private:
    explicit PaddedText(std::string_view text) : text_(text) {}
    std::string_view text_;
};

/// A padded copy of a text, for callers that do not hold it padded.
class PaddedCopy {
public:
    explicit PaddedCopy(std::string_view text) : bytes_(text.size() + kTextPadding, '\0') {
        text.copy(bytes_.data(), text.size());
    }
    PaddedText padded() const {
        return PaddedText::assume(std::string_view(bytes_.data(), bytes_.size() - kTextPadding));
    }

private:
    std::string bytes_;
};

/// Outcome of reading one JSON document: the value, or the error text
/// ("expected value at line 1 column 3" and the like).
struct JsonReadResult {
    std::optional<nlohmann::json> value;
    std::string error;
};

/// Reads `text` as exactly one JSON document; only JSON white space may
/// surround it. Duplicate object members keep the later value.
JsonReadResult read_json_document(PaddedText text);
/// The same for a text that is not padded (it is copied).
JsonReadResult read_json_document(std::string_view text);

}  // namespace kestrine::protocol
