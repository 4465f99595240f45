/*
 * Puts every request through one path, Session::call(), which sends it, draws progress and turns
 * the outcome into an exit status. The answer's values pass through two callbacks: take reads the
 * result and names what is unexpected, and show runs only when take found nothing wrong. JSON
 * results go to standard output, while progress and failures go to standard error, so a piped
 * result is not mixed with them.
 */
#include "cli/session.h"

#include "base/text.h"

#include <algorithm>
#include <cstdio>

namespace kestrine::cli {
namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", seconds);
    return text;
}

/// An array of rows in the order of their `rows_by` text member (a row
/// without one first), keeping the service's order among equals; anything
/// else as it is. The reader has checked the member's type already.
nlohmann::json in_table_order(const nlohmann::json& result, const char* rows_by) {
    if (rows_by == nullptr || !result.is_array()) return result;
    nlohmann::json rows = result;
    const auto key = [&](const nlohmann::json& row) {
        const auto it = row.is_object() ? row.find(rows_by) : row.end();
        return it != row.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string();
    };
    // Compares bytes, so "B" comes before "a", the same order sorted_by() gives the tables.
    std::stable_sort(rows.begin(), rows.end(), [&](const nlohmann::json& a, const nlohmann::json& b) { return key(a) < key(b); });
    return rows;
}

}  // namespace

// Hands back the status it was given, so that a caller can report and return in one statement.
int fail(int status, const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", escaped(what).c_str(), one_line(why).c_str());
    return status;
}

// settings_ is declared before service_ and so is built first; service_ reads it because the
// argument has been moved from. A failed start is reported by call(), not here.
Session::Session(Settings settings)
    : settings_(std::move(settings)), service_(find_service(settings_.service), settings_.log_colour) {}

int Session::call(const std::string& what, const std::string& method, const std::optional<nlohmann::json>& params,
                  bool long_running, bool print_json, const char* rows_by,
                  const std::function<std::optional<std::string>(const nlohmann::json&)>& take,
                  const std::function<int()>& show) {
    if (!service_.start_error().empty()) {
        return fail(kServiceError, what, "could not start the service: " + service_.start_error());
    }
    std::function<void(const Progress&)> tick;
    bool told_waiting = false;
    // Signals counted before this request are not reported again for it.
    const int interrupted_before = interrupts();
    if (long_running) {
        tick = [&, frame = 0u](const Progress& progress) mutable {
            if (settings_.spinner) {
                // The "\r" goes back to the start of the line, and the erase code printed after
                // the text clears what a longer earlier line left behind.
                std::string line = "\r" + std::string(settings_.terminal.symbols.spinner_frame(frame++)) + " " +
                                   escaped(what) + " " + seconds_text(progress.seconds);
                if (!progress.waiting.empty()) line += ": " + escaped(progress.waiting);
                // After a first Ctrl-C the run goes on: say so, and how to end it.
                if (interrupts() == interrupted_before + 1) line += " (letting it finish; Ctrl-C again ends it)";
                std::fprintf(stderr, "%s\x1b[K", line.c_str());
                std::fflush(stderr);
            } else if (!progress.waiting.empty() && !told_waiting) {
                std::fprintf(stderr, "kestrine: %s: %s\n", escaped(what).c_str(), escaped(progress.waiting).c_str());
                // Without a spinner the wait is told once per request, not at every tick.
                told_waiting = true;
            }
        };
    }
    Reply reply = service_.call(method, params, tick);
    // Wipes the spinner's line before a result or failure is printed in its place.
    if (tick && settings_.spinner) std::fprintf(stderr, "\r\x1b[K");
    int status;
    if (quiet_ && !std::holds_alternative<protocol::Response>(reply)) return kServiceError;
    if (auto* problem = std::get_if<std::string>(&reply)) {
        status = fail(kServiceError, what, *problem);
    } else if (auto* error = std::get_if<protocol::ErrorResponse>(&reply)) {
        std::string why = error->error.message;
        // Only a string is added to the message; structured data is left out.
        if (error->error.data && error->error.data->is_string()) why += ": " + error->error.data->get<std::string>();
        status = fail(kServiceError, what, why);
    } else {
        const nlohmann::json& result = std::get<protocol::Response>(reply).result;
        // Runs before the JSON is printed, so a result the reader rejects never reaches standard
        // output.
        const std::optional<std::string> unexpected = take(result);
        if (unexpected && quiet_) {
            status = kServiceError;
        } else if (unexpected) {
            status = fail(kServiceError, what, "unexpected answer from the service: " + *unexpected);
        } else {
            if (settings_.json && print_json) {
                std::printf("%s\n", escape_invisibles_in_json(in_table_order(result, rows_by).dump(2)).c_str());
            }
            status = show();
        }
    }
    if (interrupts() > interrupted_before) {
        std::fprintf(stderr, interrupts() == 1 ? "kestrine: interrupted; the running operation was let finish\n"
                                               : "kestrine: interrupted; the running operation was ended\n");
        // One signal leaves the status as it is, since the operation was let finish; after a
        // second, a success becomes kFailed.
        if (interrupts() > 1 && status == kOk) status = kFailed;
    }
    return status;
}

}  // namespace kestrine::cli
