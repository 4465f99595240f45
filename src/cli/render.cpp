/*
 * Turns values and messages into text that fits the terminal: painted, escaped, measured in
 * display columns, cut or wrapped. A table escapes its cells as they are added, then lays them out
 * when printed, hiding or narrowing columns on a small terminal and falling back to one block per
 * row when that is not enough. Widths are measured on unpainted text, and colour goes on last,
 * because escape sequences take bytes but no columns. Character handling follows the process
 * locale, which must be set beforehand. The remaining helpers shorten sizes, times and messages,
 * rank severities and find the nearest known word.
 */
#include "cli/render.h"

#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <langinfo.h>

namespace kestrine::cli {

// The closing sequence resets all attributes, so painted text placed inside other painted text
// would end the outer colour early.
std::string Palette::paint(std::string_view text, std::string_view code) const {
    if (!on) return std::string(text);
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

// Any counter value will do, since the remainder picks the frame; 10 and 4 must stay equal to the
// lengths of the two arrays.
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
    // wcwidth gives 2 for wide characters, 0 for combining marks and -1 for what it cannot print.
    // The -1 must be caught before the cast, or it would become a huge width.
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
    // When the width is no larger than the ellipsis, room is 0 instead of wrapping below zero.
    const std::size_t room = width > display_width(ellipsis) ? width - display_width(ellipsis) : 0;
    std::string kept;
    std::size_t used = 0;
    for (char32_t cp : decode_utf8(text)) {
        // Stops before a character that would overrun, so a wide character at the edge can leave
        // the result one column short. Combining marks add 0 and stay with the last character
        // kept.
        if (used + columns_of(cp) > room) break;
        append_utf8(kept, cp);
        used += columns_of(cp);
    }
    return kept + std::string(ellipsis);
}

}  // namespace

namespace {
// Declared early because Table::print uses it before its definition further down.
std::vector<std::string> wrapped(const std::string& text, std::size_t width);
}  // namespace

void Table::add(std::vector<Cell> cells) {
    // Escaping can lengthen the text, so it happens before any width is measured; what is measured
    // later is what gets printed.
    for (Cell& c : cells) c.text = escaped(c.text);
    rows_.push_back(std::move(cells));
}

void Table::print(std::FILE* out, const Palette& palette, const Terminal& terminal) const {
    const std::size_t n = columns_.size();
    std::vector<std::size_t> widths;
    for (const Column& c : columns_) widths.push_back(display_width(c.header));
    for (const auto& row : rows_) {
        // A row may have fewer or more cells than there are columns; the surplus is ignored here
        // and in both ways of printing.
        for (std::size_t k = 0; k < row.size() && k < n; ++k) widths[k] = std::max(widths[k], display_width(row[k].text));
    }
    std::vector<bool> shown(n, true);
    // The line's width with two spaces between shown columns: widths 10, 8 and 20 give 38 + 4 =
    // 42. It reads shown and widths anew on each call, so the loops below see their own changes.
    const auto total = [&] {
        std::size_t sum = 0, count = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!shown[k]) continue;
            sum += widths[k];
            ++count;
        }
        return sum + (count ? 2 * (count - 1) : 0);
    };
    // A width of 0 sets no limit, and the table is printed in full.
    const std::size_t limit = terminal.columns;
    std::vector<bool> cut(n, false);
    if (limit > 0 && total() > limit) {
        // The columns that can go go first, the rightmost first; then Cut
        // columns give up what is still missing, widest first, each keeping
        // its header and a few characters.
        for (std::size_t k = n; k-- > 0 && total() > limit;) {
            if (columns_[k].fit == Fit::Drop) shown[k] = false;
        }
        // Each pass takes the whole excess from the widest column, down to its floor. At limit 80
        // and total 95, a column of 40 shrinks to 25; with a floor of 30 it stops there and the
        // next pass finds the other 5. A column at its floor is not picked again, so the loop
        // ends.
        for (bool again = true; again && total() > limit;) {
            again = false;
            std::optional<std::size_t> widest;
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t floor = std::max<std::size_t>(display_width(columns_[k].header), 6);
                if (columns_[k].fit == Fit::Cut && widths[k] > floor && (!widest || widths[k] > widths[*widest])) widest = k;
            }
            if (!widest) break;
            const std::size_t floor = std::max<std::size_t>(display_width(columns_[*widest].header), 6);
            widths[*widest] = std::max(floor, widths[*widest] - std::min(widths[*widest], total() - limit));
            cut[*widest] = again = true;
        }
        // The blocks show dropped columns as well and wrap long values instead of cutting them.
        if (total() > limit) {
            print_blocks(out, palette, limit);
            return;
        }
    }
    const auto line = [&](const std::vector<Cell>& cells, bool header) {
        std::string text;
        std::size_t pending = 0;  // spaces owed before the next shown cell
        for (std::size_t k = 0; k < cells.size() && k < n; ++k) {
            if (!shown[k]) continue;
            std::string shown_text = cells[k].text;
            if (cut[k] && display_width(shown_text) > widths[k]) shown_text = cut_to(shown_text, widths[k], terminal.symbols.ellipsis());
            text.append(pending, ' ');
            // Measured before painting, because the colour codes would count as columns.
            const std::size_t used = display_width(shown_text);
            text += header ? palette.bold(shown_text) : cells[k].colour.empty() ? shown_text : palette.paint(shown_text, cells[k].colour);
            // Padding is owed rather than written, so none follows the last cell. A 7-column text
            // in a width of 10 owes 3 + 2 = 5 spaces.
            pending = widths[k] - std::min(widths[k], used) + 2;
        }
        std::fprintf(out, "%s\n", text.c_str());
    };
    std::vector<Cell> header;
    for (const Column& c : columns_) header.push_back({c.header});
    line(header, true);
    for (const auto& row : rows_) line(row, false);
    // A column left out is named, so that a narrow terminal never passes
    // for a table without it.
    std::string hidden;
    for (std::size_t k = 0; k < n; ++k) {
        if (!shown[k] && !columns_[k].header.empty()) hidden += (hidden.empty() ? "" : ", ") + columns_[k].header;
    }
    if (!hidden.empty()) {
        for (const std::string& part : wrapped("(not shown at this width: " + hidden + ")", limit)) {
            std::fprintf(out, "%s\n", palette.dim(part).c_str());
        }
    }
}

namespace {

/// `text` in lines of at most `width` columns, broken at spaces where it
/// can be and inside a word only when one is longer than a line.
std::vector<std::string> wrapped(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;
    const auto flush = [&] {
        lines.push_back(line);
        line.clear();
        used = 0;
    };
    std::size_t start = 0;
    // The bound includes text.size(), so empty text still makes one pass with an empty word and
    // comes back as one empty line.
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        start = end + 1;
        std::size_t w = display_width(word);
        // The 1 is the joining space: at width 20 with 12 used, a word of 7 fits exactly and one
        // of 8 starts a new line.
        if (used > 0 && used + 1 + w > width) flush();
        while (w > width) {
            // Longer than a line: as much as fits, then the rest.
            std::string head;
            std::size_t taken = 0;
            std::size_t k = 0;
            for (; k < word.size();) {
                // Takes the lead byte and its continuation bytes together, so a break never falls
                // inside a UTF-8 character.
                std::size_t len = 1;
                while (k + len < word.size() && (static_cast<unsigned char>(word[k + len]) & 0xC0) == 0x80) ++len;
                const std::size_t cw = display_width(word.substr(k, len));
                if (taken + cw > width - used) break;
                head += word.substr(k, len);
                taken += cw;
                k += len;
            }
            if (k == 0) {
                flush();
                continue;
            }
            line += head;
            flush();
            // The rest is measured again: a word of 25 at width 10 gives two full lines, and its
            // last 5 columns stay on the open line for the next word to join.
            word = word.substr(k);
            w = display_width(word);
        }
        // Repeated spaces arrive as empty words, so they are kept within a line and dropped at its
        // start.
        if (used > 0) {
            line += ' ';
            ++used;
        }
        line += word;
        used += w;
    }
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

void Table::print_blocks(std::FILE* out, const Palette& palette, std::size_t columns) const {
    std::size_t label = 0;
    for (const Column& c : columns_) label = std::max(label, display_width(c.header));
    // Values start after the longest header; on a terminal too narrow for
    // that, on the line below their header.
    const bool beside = columns >= label + 2 + 10;
    // With a longest header of 9, 40 columns leave 29 for values beside it; 15 columns are fewer
    // than the 21 needed, so values go below with 13. Treating anything under 10 as 10 keeps the
    // subtraction from wrapping.
    const std::size_t room = beside ? columns - label - 2 : std::max<std::size_t>(columns, 10) - 2;
    bool first = true;
    for (const auto& row : rows_) {
        if (!first) std::fputc('\n', out);
        first = false;
        for (std::size_t k = 0; k < row.size() && k < columns_.size(); ++k) {
            const std::string& text = row[k].text;
            if (text.empty()) continue;
            const std::string& header = columns_[k].header;
            const std::string indent(beside ? label + 2 : 2, ' ');
            std::vector<std::string> lines = wrapped(text, room);
            std::string head = palette.bold(header);
            if (beside) {
                // Padded by the plain header's width, since head may already hold colour codes.
                head += std::string(label - display_width(header) + 2, ' ');
            } else {
                if (!header.empty()) std::fprintf(out, "%s\n", head.c_str());
                head = indent;
            }
            for (std::size_t l = 0; l < lines.size(); ++l) {
                const std::string& part = lines[l];
                // Each line is painted on its own, so the colour ends before the line break and
                // the indent stays plain.
                std::fprintf(out, "%s%s\n", (l == 0 ? head : indent).c_str(),
                             (row[k].colour.empty() ? part : palette.paint(part, row[k].colour)).c_str());
            }
        }
    }
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Stops at the last unit. 10485760 bytes become 10240, then 10, shown as "10 MiB"; 1536 bytes
    // show as "1.5 KiB", as values below 10 keep one decimal.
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
    // Text that does not start with a date and time is returned as it came. What follows the
    // seconds is ignored, so the time is taken as UTC whatever offset is written.
    if (rest == nullptr) return rfc3339;
    // timegm reads the fields as UTC; mktime would take them as local time and shift the result.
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
    // With "error: A" and "error: B" among the later lines, the example above ends as "bun add
    // failed: error: A; error: B". Without such a line, the last line stands for the message.
    for (std::string_view l : lines) {
        if (!l.starts_with("error:")) continue;
        if (!errors.empty()) errors += "; ";
        errors += l;
    }
    return escaped(lead + (errors.empty() ? std::string(lines.back()) : errors));
}

// The rank is the position in the list, so moderate is 2 and a higher number is more severe. The
// words must match those --fail-on accepts; an unknown one has no rank.
std::optional<int> severity_rank(std::string_view severity) {
    static constexpr std::string_view kOrder[] = {"info", "low", "moderate", "high", "critical"};
    for (int k = 0; k < 5; ++k) {
        if (severity == kOrder[k]) return k;
    }
    return std::nullopt;
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& known) {
    std::optional<std::string> best;
    // Starting at 3 accepts at most two edits: "ls" still finds list. Only a strictly smaller
    // distance replaces the best, so on a tie the earlier name wins.
    std::size_t best_distance = 3;
    for (const std::string& candidate : known) {
        // Edit distance, one row at a time.
        std::vector<std::size_t> row(candidate.size() + 1);
        for (std::size_t j = 0; j <= candidate.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= word.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= candidate.size(); ++j) {
                // Saved before it is overwritten, because the next column needs it as its
                // diagonal.
                const std::size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] == candidate[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        // The start of a name counts as one edit however much is missing, so "roll" finds
        // rollback, which would otherwise be four edits away. An empty word is excluded because
        // every name starts with it.
        const std::size_t distance = !word.empty() && candidate.starts_with(word) ? 1 : row[candidate.size()];
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
    }
    return best;
}

}  // namespace kestrine::cli
