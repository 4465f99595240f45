// How the operator command shows answers: aligned tables, sizes and times
// for people, optional colour, and one-line failure messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::cli {

/// ANSI colour codes, or nothing when colour is off.
struct Palette {
    bool on = false;
    std::string paint(std::string_view text, std::string_view code) const;
    std::string bold(std::string_view text) const { return paint(text, "1"); }
    std::string green(std::string_view text) const { return paint(text, "32"); }
    std::string red(std::string_view text) const { return paint(text, "31"); }
    std::string yellow(std::string_view text) const { return paint(text, "33"); }
    std::string dim(std::string_view text) const { return paint(text, "2"); }
};

/// Columns aligned on the widest cell (by characters, not bytes), headers
/// in bold; cells may carry colour, which takes no width.
class Table {
public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    /// A row of (shown text, painted text) pairs; painted empty means plain.
    void add(std::vector<std::pair<std::string, std::string>> cells) { rows_.push_back(std::move(cells)); }
    void add_plain(const std::vector<std::string>& cells);
    bool empty() const { return rows_.empty(); }
    void print(std::FILE* out, const Palette& palette) const;

private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::pair<std::string, std::string>>> rows_;
};

/// 1536 → "1.5 KiB"; below 1 KiB in bytes ("512 B").
std::string human_size(std::uint64_t bytes);

/// An RFC 3339 UTC time from the service in the local time zone
/// ("2024-05-01 14:00:00 CEST"); the text unchanged when it is not one.
std::string local_time(const std::string& rfc3339);

/// A failure message on one line: a package manager's multi-line text is
/// cut down to its first line's lead-in and its "error:" lines (or its last
/// line); line ends become "; ".
std::string one_line(std::string_view message);

/// Severity words ordered info < low < moderate < high < critical; absent
/// for any other word.
std::optional<int> severity_rank(std::string_view severity);

}  // namespace kestrine::cli
