// The process-wide structured logger: one line per event on standard error,
// filtered by level per target.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::logging {

/// Severity, most severe first. `Off` is only a filter setting.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// Every event of this program carries this target.
inline constexpr std::string_view kTarget = "kestrine_core";

/// A named value written after the message as name=value.
struct Field {
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, std::uint64_t v) : name(n), value(std::to_string(v)) {}
    std::string_view name;
    std::string value;
};

/// One filter directive: events whose target begins with `target` (every
/// target when empty) pass when at least as severe as `level`.
struct Directive {
    std::string target;
    Level level;
};

/// The parsed filter and the notices for pieces that were not directives.
struct Filter {
    std::vector<Directive> directives;
    std::vector<std::string> notices;  // "ignoring `piece`: reason"

    /// Most verbose level that passes for `target`; Off when none does.
    Level max_level_for(std::string_view target) const;
};

/// Parses a comma-separated filter text. With no valid directive the filter
/// is "error" for every target.
Filter parse_filter(std::string_view text);

struct Config {
    Filter filter;
    bool colour = true;
    int fd = 2;
};

/// Reads the filter from KESTRINE_LOG and the colour switch from NO_COLOR,
/// writing any "ignoring" notices to standard error.
Config config_from_environment();

/// Installs the logger. Returns false when one is already installed.
bool install(Config config);

namespace detail {
/// What enabled() looks at, set once by install().
struct Gate {
    bool active = false;
    Level max_level = Level::Off;
};
extern Gate g_gate;
}  // namespace detail

/// Whether an event of `level` would be written; inline and cheap, since it
/// is asked for every request, so callers can skip building messages nobody
/// will see.
inline bool enabled(Level level) {
    return detail::g_gate.active && level != Level::Off &&
           static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(detail::g_gate.max_level);
}

/// Writes one event. Failures to write are ignored.
void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});

/// Formats one event line (with its line feed) as the logger would write it.
std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields,
                        bool colour, std::int64_t unix_seconds, std::uint32_t microseconds);

}  // namespace kestrine::logging

/// Logs an event; the message and fields are only evaluated when the level
/// is enabled.
#define KLOG(level, ...)                                                  \
    do {                                                                  \
        if (::kestrine::logging::enabled(::kestrine::logging::Level::level)) \
            ::kestrine::logging::write(::kestrine::logging::Level::level, __VA_ARGS__); \
    } while (0)
