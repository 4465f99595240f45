// Strict JSON reading with exact, position-carrying error texts.
//
// One reader serves both the request line (which has its own shape rules) and
// every JSON file the service reads (manifests, backup records, audit
// reports), so all of them share one grammar, one nesting limit and one set
// of error texts.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrine::protocol {

/// Arrays and objects may nest at most this deep; the outermost counts as 1.
inline constexpr int kMaxNesting = 127;

/// Outcome of reading one JSON document: the value, or the error text
/// ("expected value at line 1 column 3" and the like).
struct JsonReadResult {
    std::optional<nlohmann::json> value;
    std::string error;
};

/// Reads `text` as exactly one JSON document; only JSON white space may
/// surround it. Duplicate object members keep the later value.
JsonReadResult read_json_document(std::string_view text);

}  // namespace kestrine::protocol
