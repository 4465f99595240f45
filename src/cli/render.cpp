#include "cli/render.h"

#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <langinfo.h>

namespace kestrine::cli {

std::string Palette::paint(std::string_view text, std::string_view code) const {
    if (!on) return std::string(text);
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string_view Symbols::spinner_frame(unsigned frame) const {
    static constexpr std::string_view kUtf8[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    static constexpr std::string_view kAscii[] = {"|", "/", "-", "\\"};
    return utf8 ? kUtf8[frame % 10] : kAscii[frame % 4];
}

bool utf8_locale() {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_readable(out, text, !utf8_locale());
    return out;
}

namespace {

/// Columns of one character: what wcwidth says, and one for anything it
/// does not know.
std::size_t columns_of(char32_t cp) {
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    return w < 0 ? 1 : static_cast<std::size_t>(w);
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (char32_t cp : decode_utf8(text)) width += columns_of(cp);
    return width;
}

namespace {

/// The longest start of `text` that fits `width` columns with the ellipsis.
std::string cut_to(std::string_view text, std::size_t width, std::string_view ellipsis) {
    const std::size_t room = width > display_width(ellipsis) ? width - display_width(ellipsis) : 0;
    std::string kept;
    std::size_t used = 0;
    for (char32_t cp : decode_utf8(text)) {
        if (used + columns_of(cp) > room) break;
        append_utf8(kept, cp);
        used += columns_of(cp);
    }
    return kept + std::string(ellipsis);
}

}  // namespace

void Table::add(std::vector<Cell> cells) {
    for (Cell& c : cells) c.text = escaped(c.text);
    rows_.push_back(std::move(cells));
}

void Table::print(std::FILE* out, const Palette& palette, const Terminal& terminal) const {
    std::vector<std::size_t> widths;
    for (const std::string& h : headers_) widths.push_back(display_width(h));
    for (const auto& row : rows_) {
        for (std::size_t k = 0; k < row.size() && k < widths.size(); ++k) {
            widths[k] = std::max(widths[k], display_width(row[k].text));
        }
    }
    // Too wide for the terminal: the widest column gives up what is missing,
    // keeping at least its header and a few characters.
    std::size_t total = 0;
    for (std::size_t w : widths) total += w;
    total += widths.empty() ? 0 : 2 * (widths.size() - 1);
    std::optional<std::size_t> cut_column;
    if (terminal.columns > 0 && total > terminal.columns && !widths.empty()) {
        const std::size_t widest = static_cast<std::size_t>(std::max_element(widths.begin(), widths.end()) - widths.begin());
        const std::size_t floor = std::max<std::size_t>(display_width(headers_[widest]), 4);
        const std::size_t excess = total - terminal.columns;
        if (widths[widest] > floor) {
            widths[widest] = std::max(floor, widths[widest] > excess ? widths[widest] - excess : 0);
            cut_column = widest;
        }
    }
    const auto line = [&](const std::vector<Cell>& cells, bool header) {
        std::string text;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            std::string shown = cells[k].text;
            if (cut_column == k && display_width(shown) > widths[k]) shown = cut_to(shown, widths[k], terminal.symbols.ellipsis());
            const std::size_t used = display_width(shown);
            text += header ? palette.bold(shown) : cells[k].colour.empty() ? shown : palette.paint(shown, cells[k].colour);
            if (k + 1 < cells.size()) text.append(widths[k] - std::min(widths[k], used) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::fprintf(out, "%s\n", text.c_str());
    };
    std::vector<Cell> header;
    for (const std::string& h : headers_) header.push_back({h});
    line(header, true);
    for (const auto& row : rows_) line(row, false);
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

std::string local_time(const std::string& rfc3339) {
    std::tm utc{};
    const char* rest = ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    if (rest == nullptr) return rfc3339;
    const std::time_t when = ::timegm(&utc);
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
    return text;
}

std::string one_line(std::string_view message) {
    const std::vector<std::string_view> lines = lines_of(message);
    if (lines.size() <= 1) return lines.empty() ? std::string() : escaped(lines[0]);
    // "bun add failed: Resolving dependencies" → "bun add failed: "
    std::string lead;
    if (const std::size_t colon = lines[0].find(": "); colon != std::string_view::npos) lead = lines[0].substr(0, colon + 2);
    std::string errors;
    for (std::string_view l : lines) {
        if (!l.starts_with("error:")) continue;
        if (!errors.empty()) errors += "; ";
        errors += l;
    }
    return escaped(lead + (errors.empty() ? std::string(lines.back()) : errors));
}

std::optional<int> severity_rank(std::string_view severity) {
    static constexpr std::string_view kOrder[] = {"info", "low", "moderate", "high", "critical"};
    for (int k = 0; k < 5; ++k) {
        if (severity == kOrder[k]) return k;
    }
    return std::nullopt;
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& known) {
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    for (const std::string& candidate : known) {
        // Edit distance, one row at a time.
        std::vector<std::size_t> row(candidate.size() + 1);
        for (std::size_t j = 0; j <= candidate.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= word.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= candidate.size(); ++j) {
                const std::size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] == candidate[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        const std::size_t distance = !word.empty() && candidate.starts_with(word) ? 1 : row[candidate.size()];
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
    }
    return best;
}

}  // namespace kestrine::cli
