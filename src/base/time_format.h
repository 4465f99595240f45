// UTC timestamps as RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>

namespace kestrine {

/// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" in the proleptic
/// Gregorian calendar: the fraction as short as the value allows, years
/// outside 0..9999 with an explicit sign and at least four digits.
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace kestrine
