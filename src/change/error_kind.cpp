#include "change/error_kind.h"

#include "base/text.h"

#include <array>
#include <vector>

namespace kestrine {

namespace {

/// The HTTP status of a line of bun's reports: "error: GET URL - 404" (a
/// change) or "404 Not Found: URL" (a metadata lookup); 0 when none.
int http_status(std::string_view line) {
    std::string_view digits;
    if (line.starts_with("error: GET ")) {
        const std::size_t dash = line.rfind(" - ");
        if (dash == std::string_view::npos) return 0;
        digits = line.substr(dash + 3);
    } else if (line.size() > 4 && line[3] == ' ' && line.find(": http") != std::string_view::npos) {
        digits = line.substr(0, 3);
    }
    if (digits.size() != 3) return 0;
    int status = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status >= 100 ? status : 0;
}

bool has_any(std::string_view line, const auto& needles) {
    for (const std::string_view needle : needles) {
        if (line.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

/// bun's names of failed connections and of requests cut off.
constexpr std::array<std::string_view, 14> kUnreachable{
    "ConnectionRefused", "ConnectionClosed", "ConnectionReset", "ConnectionTimedOut", "Timeout", "timed out",
    "FailedToOpenSocket", "NetworkUnreachable", "HostUnreachable", "DNS", "ECONNREFUSED", "ECONNRESET",
    "ETIMEDOUT", "UnexpectedEOF",
};

/// Whether a line is one of bun's own reports rather than something a
/// lifecycle script printed: "error: …", an HTTP status line naming a URL,
/// or a line that starts with one of its connection errors
/// ("ConnectionRefused: view request failed to send").
bool is_report(std::string_view line) {
    if (line.starts_with("error:") || http_status(line) != 0) return true;
    for (const std::string_view name : kUnreachable) {
        if (line.starts_with(name) && line.substr(name.size()).starts_with(": ")) return true;
    }
    return false;
}

}  // namespace

ErrorKind classify_package_manager_error(std::string_view error_output) {
    static constexpr std::array kMissing{"No version matching", "No version of", "does not exist in this registry",
                                         "not found, but package exists", "No matching version"};
    static constexpr std::array kRefused{"unrecognised dependency format", "unrecognized dependency format"};
    std::vector<std::string_view> reports;
    for (std::string_view line : lines_of(error_output)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        while (line.starts_with(' ')) line.remove_prefix(1);
        if (!is_report(line)) continue;
        // A lifecycle script that failed is the cause, whatever else bun
        // reported.
        if (line.starts_with("error:") && line.find(" script from \"") != std::string_view::npos) return ErrorKind::Failed;
        reports.push_back(line);
    }
    ErrorKind found = ErrorKind::Failed;
    for (const std::string_view line : reports) {
        const int status = http_status(line);
        if (status == 404 || (line.starts_with("error:") && has_any(line, kMissing))) return ErrorKind::NotFound;
        if (has_any(line, kRefused)) return ErrorKind::Invalid;
        if (status >= 500 || status == 429 || status == 408 || has_any(line, kUnreachable)) found = ErrorKind::Network;
    }
    return found;
}

}  // namespace kestrine
