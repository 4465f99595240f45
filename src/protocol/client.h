// The client's side of the wire: writing request lines and reading the
// answers, for programs that drive the service.
#pragma once

#include "protocol/messages.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrine::protocol {

/// One request as the service reads it: compact JSON followed by "\n";
/// "params" is left out when absent.
std::string request_line(std::string_view id, std::string_view method,
                         const std::optional<nlohmann::json>& params = std::nullopt);

/// An answer line read back: a `Response` or an `ErrorResponse`, or the
/// reason the line is not an answer.
std::variant<Response, ErrorResponse, std::string> read_answer(std::string_view line);

}  // namespace kestrine::protocol
