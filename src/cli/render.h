// How the operator command shows answers: aligned tables that fit the
// terminal, sizes and times for people, optional colour, one-line failure
// messages, and nothing untrusted that a terminal could act on.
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

/// Marks that need the terminal's character set to be UTF-8, and their
/// ASCII stand-ins.
struct Symbols {
    bool utf8 = true;
    std::string_view ok() const { return utf8 ? "✓" : "ok"; }
    std::string_view failed() const { return utf8 ? "✗" : "x"; }
    std::string_view arrow() const { return utf8 ? "→" : "->"; }
    std::string_view ellipsis() const { return utf8 ? "…" : "..."; }
    std::string_view spinner_frame(unsigned frame) const;
};

/// Where output goes: the character set it can show, and its width in
/// columns (0: no limit, as on a pipe).
struct Terminal {
    Symbols symbols;
    std::size_t columns = 0;
};

/// True when the locale's character set is UTF-8; in any other only ASCII
/// is shown.
bool utf8_locale();

/// Untrusted text (from an answer or the command line) as it is shown:
/// nothing in it a terminal acts on, no byte that is not UTF-8, no invisible
/// or direction mark, and nothing outside ASCII unless the locale is UTF-8;
/// each written as an escape (\x1b, \x9b, \u{200b}).
std::string escaped(std::string_view text);

/// Columns of the text on a terminal: East Asian wide characters take two,
/// combining marks none.
std::size_t display_width(std::string_view text);

/// A table cell: its text (untrusted; shown escaped) and an optional colour
/// code for Palette::paint.
struct Cell {
    std::string text;
    std::string_view colour = {};
};

/// How a column gives way when the table is wider than the terminal.
enum class Fit {
    Keep,  ///< never cut nor left out: names, versions, failure reasons
    Cut,   ///< cut with an ellipsis, down to a few characters, when leaving out Drop columns was not enough
    Drop,  ///< left out first, the rightmost first
};

/// A column: its header and how it gives way.
struct Column {
    Column(const char* header, Fit fit = Fit::Keep) : header(header), fit(fit) {}
    Column(std::string header, Fit fit = Fit::Keep) : header(std::move(header)), fit(fit) {}
    std::string header;
    Fit fit;
};

/// Columns aligned by display width, headers in bold. When the terminal is
/// narrower than the table, Drop columns are left out (and named below the
/// table), then Cut columns cut;
/// when even that does not fit, each row is printed as a block of
/// "HEADER  value" lines, nothing cut.
class Table {
public:
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void add(std::vector<Cell> cells);
    bool empty() const { return rows_.empty(); }
    void print(std::FILE* out, const Palette& palette, const Terminal& terminal) const;

private:
    void print_blocks(std::FILE* out, const Palette& palette, std::size_t columns) const;

    std::vector<Column> columns_;
    std::vector<std::vector<Cell>> rows_;  // texts already escaped
};

/// 1536 → "1.5 KiB"; below 1 KiB in bytes ("512 B").
std::string human_size(std::uint64_t bytes);

/// An RFC 3339 UTC time from the service in the local time zone
/// ("2024-05-01 14:00:00 CEST"); the text unchanged when it is not one.
std::string local_time(const std::string& rfc3339);

/// A failure message on one line: a package manager's multi-line text is
/// cut down to its first line's lead-in and its "error:" lines (or its last
/// line); line ends become "; ". Escaped for a terminal.
std::string one_line(std::string_view message);

/// Severity words ordered info < low < moderate < high < critical; absent
/// for any other word.
std::optional<int> severity_rank(std::string_view severity);

/// The known word closest to `word` (at most two edits away, or a word it
/// begins), for "did you mean" hints.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& known);

}  // namespace kestrine::cli
