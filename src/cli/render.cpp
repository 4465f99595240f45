#include "cli/render.h"

#include <algorithm>
#include <ctime>

namespace kestrine::cli {
namespace {

/// Characters in UTF-8 text: the bytes that do not continue a sequence.
std::size_t width_of(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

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

}  // namespace

std::string Palette::paint(std::string_view text, std::string_view code) const {
    if (!on) return std::string(text);
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

void Table::add_plain(const std::vector<std::string>& cells) {
    std::vector<std::pair<std::string, std::string>> row;
    for (const std::string& c : cells) row.emplace_back(c, "");
    add(std::move(row));
}

void Table::print(std::FILE* out, const Palette& palette) const {
    std::vector<std::size_t> widths;
    for (const std::string& h : headers_) widths.push_back(width_of(h));
    for (const auto& row : rows_) {
        for (std::size_t k = 0; k < row.size() && k < widths.size(); ++k) widths[k] = std::max(widths[k], width_of(row[k].first));
    }
    const auto line = [&](const std::vector<std::pair<std::string, std::string>>& cells) {
        std::string text;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const auto& [shown, painted] = cells[k];
            text += painted.empty() ? shown : painted;
            if (k + 1 < cells.size()) text.append(widths[k] - width_of(shown) + 2, ' ');
        }
        std::fprintf(out, "%s\n", text.c_str());
    };
    std::vector<std::pair<std::string, std::string>> header;
    for (const std::string& h : headers_) header.emplace_back(h, palette.on ? palette.bold(h) : "");
    line(header);
    for (const auto& row : rows_) line(row);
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
    if (lines.size() <= 1) return lines.empty() ? std::string() : std::string(lines[0]);
    // "bun add failed: Resolving dependencies" → "bun add failed: "
    std::string lead;
    if (const std::size_t colon = lines[0].find(": "); colon != std::string_view::npos) lead = lines[0].substr(0, colon + 2);
    std::string errors;
    for (std::string_view l : lines) {
        if (!l.starts_with("error:")) continue;
        if (!errors.empty()) errors += "; ";
        errors += l;
    }
    return lead + (errors.empty() ? std::string(lines.back()) : errors);
}

std::optional<int> severity_rank(std::string_view severity) {
    static constexpr std::string_view kOrder[] = {"info", "low", "moderate", "high", "critical"};
    for (int k = 0; k < 5; ++k) {
        if (severity == kOrder[k]) return k;
    }
    return std::nullopt;
}

}  // namespace kestrine::cli
