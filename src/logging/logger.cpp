/*
 * Turns events into single text lines and writes them to a descriptor, filtered by one level
 * worked out in advance. config_from_environment() parses the filter text into directives, and
 * install() reduces these to the most verbose level for kTarget, which it stores in the gate that
 * enabled() reads. write() then formats and sends an event if that gate lets it through. Until
 * install() has run the gate is closed and write() returns without output. The settings are plain
 * globals with no locking, so install() must finish before another thread logs.
 */
#include "logging/logger.h"

#include "base/text.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace kestrine::logging {

detail::Gate detail::g_gate;

namespace {

// The settings in force after install(); write() takes the colour switch and the descriptor from
// here.
struct Installed {
    bool active = false;
    Level max_level = Level::Off;
    bool colour = true;
    int fd = 2;
};
Installed g_logger;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Folds ASCII letters only, so the result doesn't depend on the locale. Nothing is trimmed: "WARN"
// is a level, " warn" is not.
std::optional<Level> level_from_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

// Refusing an empty target makes "=debug" an invalid piece instead of a bare level for every
// target.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Padded to five columns, so that what follows lines up from one event to the next.
std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

// Pads with leading zeros and never truncates: 7 at width 2 gives "07", while 12345 at width 4
// stays whole.
void append_padded(std::string& out, long value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
    out += digits;
}

// Loops because write() may take only part of the text. An interrupted call is retried; any other
// error drops the rest.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Splits at the first '=', so "a=b=debug" has the level text "b=debug" and is refused. The target
// is checked first, so a piece with both halves wrong gets only the target notice.
void add_directive(Filter& filter, std::string_view piece) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = level_from_name(piece)) {
            filter.directives.push_back({"", *level});
        } else {
            filter.notices.push_back("ignoring `" + std::string(piece) +
                                     "`: not a level name (error, warn, info, debug, trace, off)");
        }
        return;
    }
    const std::string_view target = piece.substr(0, eq);
    const auto level = level_from_name(piece.substr(eq + 1));
    if (!valid_target(target)) {
        filter.notices.push_back("ignoring `" + std::string(piece) + "`: invalid target name");
    } else if (!level) {
        filter.notices.push_back("ignoring `" + std::string(piece) + "`: invalid level name");
    } else {
        filter.directives.push_back({std::string(target), *level});
    }
}

}  // namespace

Level Filter::max_level_for(std::string_view target) const {
    // The directive with the longest matching target decides; the bare level
    // (empty target) matches everything.
    const Directive* best = nullptr;
    for (const Directive& d : directives) {
        // A plain prefix test, not one by name component: "kestrine" also matches "kestrine_core".
        if (target.substr(0, d.target.size()) != d.target) continue;
        // With >=, the later of two equally long targets wins, so "info,debug" gives Debug. A
        // longer target also wins when it is stricter: "debug,kestrine_core=warn" gives Warn.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::Off;
}

Filter parse_filter(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        // Empty pieces, as in "info,,debug" or after a trailing comma, are skipped without a
        // notice.
        if (!piece.empty()) add_directive(filter, piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // "off" is a valid directive, so it doesn't fall back to Error here.
    if (filter.directives.empty()) filter.directives.push_back({"", Level::Error});
    return filter;
}

Config config_from_environment() {
    Config config;
    const char* no_colour = std::getenv("NO_COLOR");
    // Unset, empty or not valid UTF-8 all leave colour on.
    config.colour = no_colour == nullptr || no_colour[0] == '\0' || !is_valid_utf8(no_colour);
    const char* filter_text = std::getenv("KESTRINE_LOG");
    // Text that is not valid UTF-8 counts as unset.
    const bool usable = filter_text != nullptr && is_valid_utf8(filter_text);
    config.filter = parse_filter(usable ? filter_text : "");
    for (const std::string& notice : config.filter.notices) {
        std::string line;
        append_visible(line, notice);
        line.push_back('\n');
        // Written directly, since write() drops everything until install() has run.
        write_all(2, line);
    }
    return config;
}

bool install(Config config) {
    // A second call leaves the first settings untouched.
    if (g_logger.active) return false;
    g_logger.active = true;
    g_logger.max_level = config.filter.max_level_for(kTarget);
    detail::g_gate = {true, g_logger.max_level};
    g_logger.colour = config.colour;
    g_logger.fd = config.fd;
    return true;
}


// The time is in UTC. Without colour, an Info event at second 0 and microsecond 42 begins
// "1970-01-01T00:00:00.000042Z  INFO kestrine_core: ".
std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields,
                        bool colour, std::int64_t unix_seconds, std::uint32_t microseconds) {
    std::string out;
    out.reserve(96 + message.size());
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    gmtime_r(&t, &tm);
    if (colour) out += kDim;
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    append_padded(out, tm.tm_year + 1900L, 4);
    out.push_back('-');
    append_padded(out, tm.tm_mon + 1, 2);
    out.push_back('-');
    append_padded(out, tm.tm_mday, 2);
    out.push_back('T');
    append_padded(out, tm.tm_hour, 2);
    out.push_back(':');
    append_padded(out, tm.tm_min, 2);
    out.push_back(':');
    append_padded(out, tm.tm_sec, 2);
    out.push_back('.');
    append_padded(out, static_cast<long>(microseconds), 6);
    out.push_back('Z');
    if (colour) out += kReset;
    out.push_back(' ');
    if (colour) out += level_colour(level);
    out += level_word(level);
    if (colour) out += kReset;
    out.push_back(' ');
    if (colour) out += kDim;
    out += kTarget;
    out.push_back(':');
    if (colour) out += kReset;
    out.push_back(' ');
    append_visible(out, message);
    for (const Field& f : fields) {
        out.push_back(' ');
        if (colour) out += kItalic;
        // Unlike the message and the values, the name is appended as it stands, so callers must
        // pass names that can't break the line.
        out += f.name;
        if (colour) {
            // Ends the italics before dimming, as the dim code alone would leave the '=' italic
            // too.
            out += kReset;
            out += kDim;
        }
        out.push_back('=');
        if (colour) out += kReset;
        append_visible(out, f.value);
    }
    out.push_back('\n');
    return out;
}

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
    // Checked here as well as in KLOG, for callers that call write() directly.
    if (!enabled(level)) return;
    // Logging never changes what a caller is about to read from errno, also
    // when the line cannot be written (a full disk, a reader gone).
    const int saved = errno;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole microseconds stay within 0 to 999999, which fits the six digits format_line() pads to.
    write_all(g_logger.fd, format_line(level, message, fields, g_logger.colour, now.tv_sec,
                                       static_cast<std::uint32_t>(now.tv_nsec / 1000)));
    errno = saved;
}

}  // namespace kestrine::logging
