// One run of the operator command: the service it started, how it shows
// things, and asking the service with progress, interruptions and failures
// reported the same way for every verb.
#pragma once

#include "cli/answers.h"
#include "cli/render.h"
#include "cli/service_process.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kestrine::cli {

/// Exit statuses scripts can rely on.
constexpr int kOk = 0, kFailed = 1, kUsage = 2, kServiceError = 3;

struct Settings {
    bool json = false;
    std::optional<std::string> service;
    Palette palette;
    Terminal terminal;     // of standard output
    bool spinner = false;  // standard error is a terminal
    bool log_colour = false;  // the service's log lines, passed on to standard error, in colour
};

/// Reports a failure in words, on one line of standard error.
int fail(int status, const std::string& what, const std::string& why);

class Session {
public:
    explicit Session(Settings settings);

    /// Asks the service; on an answer whose result `read` can read, hands
    /// the values to `show` and returns its status, otherwise reports the
    /// error or the unexpected answer (status 3). With --json the result is
    /// printed first; an array of rows is printed in the order of their
    /// `rows_by` member when one is named, as the table shows them.
    template <typename T, typename Show>
    int ask(const std::string& what, const std::string& method, const std::optional<nlohmann::json>& params,
            Answer<T> (*read)(const nlohmann::json&), bool long_running, Show show, bool print_json = true,
            const char* rows_by = nullptr) {
        std::optional<T> value;
        const auto take = [&](const nlohmann::json& result) -> std::optional<std::string> {
            Answer<T> answer = read(result);
            if (auto* unexpected = std::get_if<Unexpected>(&answer)) return std::move(unexpected->where);
            value = std::move(std::get<T>(answer));
            return std::nullopt;
        };
        return call(what, method, params, long_running, print_json, rows_by, take, [&] { return show(*value); });
    }

    /// ask() for what only adds to an answer (a version before, a hint): a
    /// failure of its own says nothing, the main request says what matters.
    template <typename T, typename Show>
    int ask_quietly(const std::string& method, Answer<T> (*read)(const nlohmann::json&), Show show,
                    const std::optional<nlohmann::json>& params = std::nullopt) {
        quiet_ = true;
        const int status = ask(method, method, params, read, false, show, false);
        quiet_ = false;
        return status;
    }

    const Palette& palette() const { return settings_.palette; }
    const Terminal& terminal() const { return settings_.terminal; }
    const Symbols& symbols() const { return settings_.terminal.symbols; }
    bool json() const { return settings_.json; }

private:
    /// ask() without the answer's type: `take` reads the result (or says
    /// where it is unexpected), `show` shows what it read.
    int call(const std::string& what, const std::string& method, const std::optional<nlohmann::json>& params,
             bool long_running, bool print_json, const char* rows_by,
             const std::function<std::optional<std::string>(const nlohmann::json&)>& take,
             const std::function<int()>& show);

    Settings settings_;
    ServiceProcess service_;
    bool quiet_ = false;
};

}  // namespace kestrine::cli
