// kestrine: the operator's command. It starts kestrine-core, asks it one
// thing, shows the answer for people (or as JSON for scripts) and stops it.
// Every fact it prints comes from an answer.
#include "cli/render.h"
#include "cli/service_process.h"
#include "base/text.h"
#include "protocol/notices.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrine::cli {
namespace {

/// Exit statuses scripts can rely on.
constexpr int kOk = 0, kFailed = 1, kUsage = 2, kServiceError = 3;

constexpr const char* kInstallRoot = "/opt/kestrine";

struct Settings {
    bool json = false;
    std::optional<std::string> service;
    Palette palette;
    Terminal terminal;     // of standard output
    bool spinner = false;  // standard error is a terminal
    bool log_colour = false;  // the service's log lines, passed on to standard error, in colour
};

std::string text_of(const nlohmann::json& object, const char* member, const char* fallback = "-") {
    const auto it = object.find(member);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

/// The rows of an answer in the order a table shows them: by `member`
/// (a package or service name), keeping the answer's order among equals.
std::vector<const nlohmann::json*> rows_by(const nlohmann::json& rows, const char* member) {
    std::vector<const nlohmann::json*> sorted;
    for (const auto& row : rows) sorted.push_back(&row);
    std::stable_sort(sorted.begin(), sorted.end(), [&](const nlohmann::json* a, const nlohmann::json* b) {
        return text_of(*a, member, "") < text_of(*b, member, "");
    });
    return sorted;
}

/// A member that is true or false, else `fallback`.
bool flag_of(const nlohmann::json& object, const char* member, bool fallback) {
    const auto it = object.find(member);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

/// A member that is a whole number of at least zero (a size, a count, a
/// process id).
std::optional<std::uint64_t> count_of(const nlohmann::json& object, const char* member) {
    const auto it = object.find(member);
    return it != object.end() && it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>()) : std::nullopt;
}

/// What the command reads in an answer: the type of each value, and the
/// members of objects. A member may be missing (it is shown as "-"), and
/// members the command does not read may be anything; a member that is
/// there must have the type the command reads.
struct Shape {
    enum class Kind { String, Boolean, Count, Array, Object };
    Kind kind;
    bool nullable = false;
    std::vector<std::pair<std::string, Shape>> members;  // of an object
    std::vector<Shape> element;                          // of an array: the one shape of every element
};

Shape string_shape(bool nullable = false) { return {Shape::Kind::String, nullable, {}, {}}; }
Shape boolean_shape(bool nullable = false) { return {Shape::Kind::Boolean, nullable, {}, {}}; }
Shape count_shape(bool nullable = false) { return {Shape::Kind::Count, nullable, {}, {}}; }
Shape object_shape(std::vector<std::pair<std::string, Shape>> members) {
    return {Shape::Kind::Object, false, std::move(members), {}};
}
Shape array_shape(Shape element) { return {Shape::Kind::Array, false, {}, {std::move(element)}}; }

/// What the command reads of each method's result (see the protocol reference).
const Shape& install_result_shape() {
    static const Shape shape = object_shape({{"success", boolean_shape()},
                                             {"message", string_shape()},
                                             {"version", string_shape()},
                                             {"previous_version", string_shape(true)},
                                             {"installed_version", string_shape(true)},
                                             {"changed", boolean_shape()}});
    return shape;
}
const Shape& list_shape() {
    static const Shape shape = array_shape(object_shape(
        {{"name", string_shape()}, {"version", string_shape()}, {"service", string_shape(true)}, {"installed", boolean_shape()}}));
    return shape;
}
const Shape& update_all_shape() {
    static const Shape shape = array_shape(install_result_shape());
    return shape;
}
const Shape& rollback_shape() {
    static const Shape shape = object_shape({{"success", boolean_shape()},
                                             {"message", string_shape()},
                                             {"previous_version", string_shape()},
                                             {"current_version", string_shape()},
                                             {"installed_version", string_shape(true)}});
    return shape;
}
const Shape& sizes_shape() {
    static const Shape shape = array_shape(object_shape({{"packageName", string_shape()},
                                                         {"version", string_shape()},
                                                         {"distSizeBytes", count_shape()},
                                                         {"fileCount", count_shape()}}));
    return shape;
}
const Shape& info_shape() {
    static const Shape shape = array_shape(object_shape({{"packageName", string_shape()},
                                                         {"version", string_shape()},
                                                         {"distSizeBytes", count_shape(true)},
                                                         {"installedAt", string_shape(true)}}));
    return shape;
}
const Shape& outdated_shape() {
    static const Shape shape = array_shape(object_shape({{"packageName", string_shape()},
                                                         {"installed", string_shape(true)},
                                                         {"latest", string_shape(true)},
                                                         {"outdated", boolean_shape()},
                                                         {"error", string_shape(true)}}));
    return shape;
}
const Shape& health_shape() {
    static const Shape shape = object_shape(
        {{"healthy", boolean_shape()},
         {"services", array_shape(object_shape({{"name", string_shape()},
                                                {"status", string_shape()},
                                                {"pid", count_shape()},
                                                {"reason", string_shape(true)}}))}});
    return shape;
}
const Shape& verify_shape() {
    static const Shape nullable_list{Shape::Kind::Array, true, {}, {string_shape()}};
    static const Shape shape = object_shape({{"success", boolean_shape()},
                                             {"message", string_shape()},
                                             {"packageName", string_shape()},
                                             {"version", string_shape()},
                                             {"checksum", string_shape(true)},
                                             {"intact", boolean_shape(true)},
                                             {"modified", nullable_list},
                                             {"missing", nullable_list},
                                             {"added", nullable_list},
                                             {"changed_files", count_shape(true)}});
    return shape;
}
const Shape& record_baseline_shape() {
    static const Shape shape = object_shape({{"success", boolean_shape()}, {"message", string_shape()}});
    return shape;
}
const Shape& audit_shape() {
    static const Shape shape = array_shape(object_shape({{"severity", string_shape()},
                                                         {"packageName", string_shape()},
                                                         {"vulnerability", string_shape()},
                                                         {"description", string_shape()}}));
    return shape;
}

/// "a string", "an array", "null", "the number -1": a JSON value's type in
/// words.
std::string type_in_words(const nlohmann::json& value) {
    if (value.is_null()) return "null";
    if (value.is_number()) return "the number " + value.dump();
    const std::string name = value.type_name();
    return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

/// Where `value` differs from `shape`, in words ("result.services[0].pid is
/// a string, not a non-negative integer"), or nothing.
std::optional<std::string> mismatch(const nlohmann::json& value, const Shape& shape, const std::string& path) {
    if (value.is_null() && shape.nullable) return std::nullopt;
    static constexpr const char* kWanted[] = {"a string", "true or false", "a non-negative integer", "an array",
                                                "an object"};
    const bool fits = shape.kind == Shape::Kind::String    ? value.is_string()
                      : shape.kind == Shape::Kind::Boolean ? value.is_boolean()
                      : shape.kind == Shape::Kind::Count   ? value.is_number_unsigned()
                      : shape.kind == Shape::Kind::Array   ? value.is_array()
                                                           : value.is_object();
    if (!fits) return path + " is " + type_in_words(value) + ", not " + kWanted[static_cast<int>(shape.kind)];
    if (shape.kind == Shape::Kind::Array) {
        for (std::size_t k = 0; k < value.size(); ++k) {
            if (auto found = mismatch(value[k], shape.element.front(), path + "[" + std::to_string(k) + "]")) return found;
        }
    }
    for (const auto& [name, member] : shape.members) {
        const auto it = value.find(name);
        if (it == value.end()) continue;
        if (auto found = mismatch(*it, member, path + "." + name)) return found;
    }
    return std::nullopt;
}

/// The first text in `value` (a string, or the name of a member) that is not
/// UTF-8, in words, or nothing. Such text cannot be written as JSON, and
/// would reach a terminal as bytes it might act on.
std::optional<std::string> not_utf8(const nlohmann::json& value, const std::string& path) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!is_valid_utf8(text)) return path + " is not UTF-8: \"" + escaped(quote_client_text(text)) + "\"";
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!is_valid_utf8(it.key())) return path + " has a member name that is not UTF-8: \"" + escaped(it.key()) + "\"";
            if (auto found = not_utf8(it.value(), path + "." + escaped(it.key()))) return found;
        }
    } else if (value.is_array()) {
        for (std::size_t k = 0; k < value.size(); ++k) {
            if (auto found = not_utf8(value[k], path + "[" + std::to_string(k) + "]")) return found;
        }
    }
    return std::nullopt;
}

/// Reports a failure in words, on one line of standard error.
int fail(int status, const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", escaped(what).c_str(), one_line(why).c_str());
    return status;
}

/// A failed change of packages: the failure, then hints for the two set-up
/// faults operators meet first.
int fail_change(const std::string& what, const std::string& message) {
    // A name or version the service refuses is the operator's to mend.
    const bool refused = message.starts_with(notices::kInvalidName) || message.starts_with(notices::kInvalidVersion);
    const int status = fail(refused ? kUsage : kFailed, what, message);
    if (message.find(std::string(notices::kAddNotRun) + os_error_text(ENOENT)) != std::string::npos) {
        std::fprintf(stderr, "kestrine: hint: bun was not found on the service's PATH; install it (see "
                             "/usr/share/doc/kestrine-core/README.Debian)\n");
    }
    const auto has = [&](std::string_view text) { return message.find(text) != std::string::npos; };
    if (has("ConnectionRefused") || has("ECONNREFUSED") || has("Unable to connect") || has("ETIMEDOUT") ||
        has(" - 500") || has(" - 502") || has(" - 503") || has(" - 504")) {
        std::fprintf(stderr, "kestrine: hint: the registry did not answer; check that it is up and that the @tavrin "
                             "scope's registry in %s/bunfig.toml (or .npmrc) is right\n", kInstallRoot);
    } else if (message == "No backup found") {
        std::fprintf(stderr, "kestrine: hint: a backup record is made when an install replaces an installed version; "
                             "install the version you want with 'kestrine install NAME@VERSION'\n");
    } else if (message.starts_with(notices::kNeedsRecovery)) {
        std::fprintf(stderr, "kestrine: hint: mend what the message names, then run any change again; see \"Crashes, "
                             "SIGKILL and power loss\" in /usr/share/doc/kestrine-core/protocol.md.gz\n");
    }
    if (::geteuid() != 0 && ::access(kInstallRoot, W_OK) != 0) {
        std::fprintf(stderr, "kestrine: hint: changing packages needs write access to %s; run this as root (for "
                             "example with sudo)\n", kInstallRoot);
    }
    return status;
}

class Session {
public:
    explicit Session(Settings settings)
        : settings_(std::move(settings)), service_(find_service(settings_.service), settings_.log_colour) {}

    /// Asks the service; on an answer with a result of the `expected` shape,
    /// hands it to `show` and returns its status, otherwise reports the error
    /// or the unexpected answer (status 3).
    template <typename Show>
    int ask(const std::string& what, const std::string& method, const std::optional<nlohmann::json>& params,
            const Shape& expected, bool long_running, Show show, bool print_json = true) {
        if (!service_.start_error().empty()) {
            return fail(kServiceError, what, "could not start the service: " + service_.start_error());
        }
        std::function<void(const Progress&)> tick;
        bool told_waiting = false;
        const int interrupted_before = interrupts();
        if (long_running) {
            tick = [&, frame = 0u](const Progress& progress) mutable {
                if (settings_.spinner) {
                    std::string line = "\r" + std::string(settings_.terminal.symbols.spinner_frame(frame++)) + " " +
                                       escaped(what) + " " + seconds_text(progress.seconds);
                    if (!progress.waiting.empty()) line += ": " + escaped(progress.waiting);
                    // After a first Ctrl-C the run goes on: say so, and how to end it.
                    if (interrupts() == interrupted_before + 1) line += " (letting it finish; Ctrl-C again ends it)";
                    std::fprintf(stderr, "%s\x1b[K", line.c_str());
                    std::fflush(stderr);
                } else if (!progress.waiting.empty() && !told_waiting) {
                    std::fprintf(stderr, "kestrine: %s: %s\n", escaped(what).c_str(), escaped(progress.waiting).c_str());
                    told_waiting = true;
                }
            };
        }
        Reply reply = service_.call(method, params, tick);
        if (tick && settings_.spinner) std::fprintf(stderr, "\r\x1b[K");
        int status;
        if (quiet_ && !std::holds_alternative<protocol::Response>(reply)) return kServiceError;
        if (auto* problem = std::get_if<std::string>(&reply)) {
            status = fail(kServiceError, what, *problem);
        } else if (auto* error = std::get_if<protocol::ErrorResponse>(&reply)) {
            std::string why = error->error.message;
            if (error->error.data && error->error.data->is_string()) why += ": " + error->error.data->get<std::string>();
            status = fail(kServiceError, what, why);
        } else {
            const nlohmann::json& result = std::get<protocol::Response>(reply).result;
            std::optional<std::string> unexpected = not_utf8(result, "result");
            if (!unexpected) unexpected = mismatch(result, expected, "result");
            if (unexpected && quiet_) {
                status = kServiceError;
            } else if (unexpected) {
                status = fail(kServiceError, what, "unexpected answer from the service: " + *unexpected);
            } else {
                try {
                    if (settings_.json && print_json) std::printf("%s\n", escape_invisibles_in_json(result.dump(2)).c_str());
                    status = show(result);
                } catch (const nlohmann::json::exception& e) {
                    // An answer read in a way its shape did not foresee.
                    status = fail(kServiceError, what, std::string("unexpected answer from the service: ") + e.what());
                }
            }
        }
        if (interrupts() > interrupted_before) {
            std::fprintf(stderr, interrupts() == 1 ? "kestrine: interrupted; the running operation was let finish\n"
                                                   : "kestrine: interrupted; the running operation was ended\n");
            if (interrupts() > 1 && status == kOk) status = kFailed;
        }
        return status;
    }

    const Palette& palette() const { return settings_.palette; }
    const Terminal& terminal() const { return settings_.terminal; }
    const Symbols& symbols() const { return settings_.terminal.symbols; }
    bool json() const { return settings_.json; }

    /// ask() for what only adds to an answer (a version before, a hint): a
    /// failure of its own says nothing, the main request says what matters.
    template <typename Show>
    int ask_quietly(const std::string& method, const Shape& expected, Show show) {
        quiet_ = true;
        const int status = ask(method, method, std::nullopt, expected, false, show, false);
        quiet_ = false;
        return status;
    }

private:
    static std::string seconds_text(double seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1fs", seconds);
        return text;
    }

    Settings settings_;
    ServiceProcess service_;
    bool quiet_ = false;
};

std::string mark(const Session& s, bool ok) {
    return ok ? s.palette().green(s.symbols().ok()) : s.palette().red(s.symbols().failed());
}

/// install and update: what is on disk now, and what was before (`before`,
/// from a list asked first; else the version the root declared).
int show_install(Session& s, const std::string& what, const std::string& name, const nlohmann::json& r, const char* verb,
                 const std::optional<std::string>& before) {
    if (!flag_of(r, "success", false)) return fail_change(what, text_of(r, "message"));
    if (!s.json()) {
        // What is unpacked now, as the service found it after the run; the
        // declared version (a range without its "^") only when it found none.
        const std::string declared = text_of(r, "version");
        const std::string now = escaped(text_of(r, "installed_version", declared.c_str()));
        if (!flag_of(r, "changed", true)) {
            std::printf("%s %s is already at %s\n", mark(s, true).c_str(), escaped(name).c_str(), now.c_str());
            return kOk;
        }
        const std::string previous = before ? *before : text_of(r, "previous_version", "");
        const std::string was = previous.empty() ? "" : " (was " + escaped(previous) + ")";
        if (std::strcmp(verb, "Updated") == 0) {
            std::printf("%s Updated %s to %s%s\n", mark(s, true).c_str(), escaped(name).c_str(), now.c_str(), was.c_str());
        } else {
            std::printf("%s Installed %s %s%s\n", mark(s, true).c_str(), escaped(name).c_str(), now.c_str(), was.c_str());
        }
    }
    return kOk;
}

/// The version of `name` unpacked now, as list reports it; absent when it is
/// not installed or the list could not be had (the change then says more).
std::optional<std::string> unpacked_before(Session& s, const std::string& name) {
    std::optional<std::string> version;
    s.ask_quietly("list", list_shape(), [&](const nlohmann::json& r) {
        for (const auto& p : r) {
            if (text_of(p, "name") == name && flag_of(p, "installed", true)) version = text_of(p, "version");
        }
        return kOk;
    });
    return version;
}

int run_list(Session& s) {
    return s.ask("list", "list", std::nullopt, list_shape(), false, [&](const nlohmann::json& r) {
        if (s.json()) return kOk;
        if (r.empty()) {
            std::printf("No @tavrin packages installed.\n");
            return kOk;
        }
        Table table({"PACKAGE", "VERSION", {"SERVICE", Fit::Drop}});
        for (const auto* p : rows_by(r, "name")) table.add({{text_of(*p, "name")}, {text_of(*p, "version")}, {text_of(*p, "service")}});
        table.print(stdout, s.palette(), s.terminal());
        return kOk;
    });
}

int run_install(Session& s, std::string name, std::optional<std::string> version) {
    // NAME@VERSION: the "@" that starts a scope is not a separator.
    if (const std::size_t at = name.rfind('@'); at != std::string::npos && at > 0) {
        if (version) {
            std::fprintf(stderr, "kestrine: install: give the version either as NAME@VERSION or as a second "
                                 "argument, not both\n");
            return kUsage;
        }
        version = name.substr(at + 1);
        name.resize(at);
    }
    nlohmann::json params = {{"packageName", name}};
    if (version) params["version"] = *version;
    const std::string what = "install " + name + (version ? "@" + *version : "");
    const auto before = s.json() ? std::nullopt : unpacked_before(s, name);
    return s.ask(what, "install", params, install_result_shape(), true,
                 [&](const nlohmann::json& r) { return show_install(s, what, name, r, "Installed", before); });
}

int run_update(Session& s, const std::string& name) {
    const std::string what = "update " + name;
    const auto before = s.json() ? std::nullopt : unpacked_before(s, name);
    return s.ask(what, "update", nlohmann::json{{"packageName", name}}, install_result_shape(), true,
                 [&](const nlohmann::json& r) { return show_install(s, what, name, r, "Updated", before); });
}

/// Names for a message, escaped, joined by ", ".
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + escaped(n);
    return text;
}

/// The table, or what stands for one without rows.
void print_table(Session& s, const Table& table, const char* when_empty) {
    if (table.empty()) {
        std::printf("%s\n", when_empty);
    } else {
        table.print(stdout, s.palette(), s.terminal());
    }
}

int run_update_all(Session& s) {
    // The service updates the installed packages in the order it lists
    // them; the list names the rows.
    std::vector<std::string> names;
    const int listed = s.ask("update --all", "list", std::nullopt, list_shape(), false, [&](const nlohmann::json& r) {
        for (const auto& p : r) {
            if (flag_of(p, "installed", true)) names.push_back(text_of(p, "name"));
        }
        return kOk;
    }, false);
    if (listed != kOk) return listed;
    if (interrupts() > 0) return kFailed;
    return s.ask("update --all", "updateAll", std::nullopt, update_all_shape(), true, [&](const nlohmann::json& r) {
        std::vector<std::string> failed;
        Table table({"", "PACKAGE", "VERSION", {"PREVIOUS", Fit::Drop}, "MESSAGE"});
        for (std::size_t k = 0; k < r.size(); ++k) {
            const auto& u = r[k];
            const bool ok = flag_of(u, "success", false);
            const std::string name = k < names.size() ? names[k] : "-";
            if (!ok) failed.push_back(name);
            table.add({{std::string(ok ? s.symbols().ok() : s.symbols().failed()), ok ? "32" : "31"},
                       {name},
                       {text_of(u, "version")},
                       {text_of(u, "previous_version")},
                       {one_line(text_of(u, "message"))}});
        }
        if (!s.json()) {
            print_table(s, table, "No @tavrin packages installed.");
        }
        if (!failed.empty()) {
            std::string list;
            for (const std::string& n : failed) list += (list.empty() ? "" : ", ") + escaped(n);
            std::fprintf(stderr, "update --all: %zu of %zu packages not updated: %s\n", failed.size(), r.size(), list.c_str());
        }
        return failed.empty() ? kOk : kFailed;
    });
}

/// For a change of a package that is not installed: the installed name it
/// resembles, as a hint.
void hint_installed_name(Session& s, const std::string& name) {
    std::vector<std::string> names;
    s.ask_quietly("list", list_shape(), [&](const nlohmann::json& r) {
        for (const auto& p : r) names.push_back(text_of(p, "name"));
        return kOk;
    });
    if (const auto like = closest(name, names); like && *like != name) {
        std::fprintf(stderr, "kestrine: hint: %s is not installed; did you mean '%s'?\n", escaped(name).c_str(),
                     escaped(*like).c_str());
    }
}

int run_rollback(Session& s, const std::string& name) {
    const std::string what = "rollback " + name;
    return s.ask(what, "rollback", nlohmann::json{{"packageName", name}}, rollback_shape(), true, [&](const nlohmann::json& r) {
        if (text_of(r, "message") == "Package not installed") {
            const int status = fail_change(what, text_of(r, "message"));
            hint_installed_name(s, name);
            return status;
        }
        if (!flag_of(r, "success", false)) return fail_change(what, text_of(r, "message"));
        if (!s.json()) {
            std::printf("%s %s: %s %s %s\n", mark(s, true).c_str(), escaped(text_of(r, "message")).c_str(),
                        escaped(text_of(r, "previous_version")).c_str(), std::string(s.symbols().arrow()).c_str(),
                        escaped(text_of(r, "installed_version", text_of(r, "current_version").c_str())).c_str());
        }
        return kOk;
    });
}

std::string size_of(const nlohmann::json& object, const char* member) {
    const auto bytes = count_of(object, member);
    return bytes ? human_size(*bytes) : "-";
}

int run_sizes(Session& s) {
    return s.ask("sizes", "sizes", std::nullopt, sizes_shape(), false, [&](const nlohmann::json& r) {
        if (s.json()) return kOk;
        Table table({"PACKAGE", "VERSION", {"SIZE", Fit::Drop}, {"FILES", Fit::Drop}});
        for (const auto* row : rows_by(r, "packageName")) {
            const nlohmann::json& b = *row;
            const auto files = count_of(b, "fileCount");
            table.add({{text_of(b, "packageName")}, {text_of(b, "version")}, {size_of(b, "distSizeBytes")},
                       {files ? std::to_string(*files) : "-"}});
        }
        table.print(stdout, s.palette(), s.terminal());
        return kOk;
    });
}

int run_info(Session& s) {
    return s.ask("info", "installedInfo", std::nullopt, info_shape(), false, [&](const nlohmann::json& r) {
        if (s.json()) return kOk;
        Table table({"PACKAGE", "VERSION", {"SIZE", Fit::Drop}, {"INSTALLED", Fit::Drop}});
        for (const auto* row : rows_by(r, "packageName")) {
            const nlohmann::json& i = *row;
            const std::string at = text_of(i, "installedAt", "");
            table.add({{text_of(i, "packageName")}, {text_of(i, "version")}, {size_of(i, "distSizeBytes")},
                       {at.empty() ? "-" : local_time(at)}});
        }
        table.print(stdout, s.palette(), s.terminal());
        return kOk;
    });
}

int run_health(Session& s) {
    return s.ask("health", "health", std::nullopt, health_shape(), false, [&](const nlohmann::json& r) {
        const bool healthy = flag_of(r, "healthy", false);
        const nlohmann::json none = nlohmann::json::array();
        const auto found = r.find("services");
        const nlohmann::json& services = found != r.end() ? *found : none;
        // Which services do not run, and which could not even be asked.
        std::vector<std::string> down, unasked;
        std::string first_reason;
        for (const auto& svc : services) {
            const std::string name = text_of(svc, "name");
            const std::string status = text_of(svc, "status");
            const std::string reason = text_of(svc, "reason", "");
            if (!reason.empty()) {
                unasked.push_back(name);
                if (first_reason.empty()) first_reason = reason;
            } else if (!status.ends_with("/running")) {
                down.push_back(name);
            }
        }
        if (!s.json()) {
            const bool reasons = !unasked.empty();
            Table table(reasons ? std::vector<Column>{"SERVICE", "STATUS", {"PID", Fit::Drop}, "REASON"}
                                : std::vector<Column>{"SERVICE", "STATUS", {"PID", Fit::Drop}});
            for (const auto* entry : rows_by(services, "name")) {
                const nlohmann::json& svc = *entry;
                const std::string status = text_of(svc, "status");
                const auto pid = count_of(svc, "pid").value_or(0);
                std::vector<Cell> row = {{text_of(svc, "name")},
                                         {status, status.ends_with("/running") ? "32" : "31"},
                                         {pid ? std::to_string(pid) : "-"}};
                if (reasons) row.push_back({text_of(svc, "reason")});
                table.add(std::move(row));
            }
            print_table(s, table, "No services to check.");
        }
        if (!services.empty() && unasked.size() == services.size()) {
            std::fprintf(stderr, "health: no service could be asked: %s\n", escaped(first_reason).c_str());
            return kServiceError;
        }
        if (!healthy) {
            std::string what = down.empty() ? "" : "not running: " + joined(down);
            if (!unasked.empty()) what += (what.empty() ? "" : "; ") + std::string("could not be asked: ") + joined(unasked);
            std::fprintf(stderr, "health: %s\n", what.empty() ? "not every service is running" : what.c_str());
        }
        return healthy ? kOk : kFailed;
    });
}

/// What the registry offers beside what runs; exit 1 when a package is
/// behind its latest version or the registry could not tell.
int run_outdated(Session& s, const std::string& package) {
    const std::optional<nlohmann::json> params =
        package.empty() ? std::nullopt : std::optional(nlohmann::json{{"packageName", package}});
    return s.ask("outdated", "outdated", params, outdated_shape(), true, [&](const nlohmann::json& r) {
        std::vector<std::string> behind, unknown;
        std::string first_error;
        for (const auto& row : r) {
            if (flag_of(row, "outdated", false)) behind.push_back(text_of(row, "packageName"));
            const std::string error = text_of(row, "error", "");
            if (!error.empty()) {
                unknown.push_back(text_of(row, "packageName"));
                if (first_error.empty()) first_error = error;
            }
        }
        if (!s.json()) {
            Table table(unknown.empty() ? std::vector<Column>{"PACKAGE", "INSTALLED", "LATEST"}
                                        : std::vector<Column>{"PACKAGE", "INSTALLED", "LATEST", "ERROR"});
            for (const auto* entry : rows_by(r, "packageName")) {
                const nlohmann::json& row = *entry;
                const bool is_behind = flag_of(row, "outdated", false);
                std::vector<Cell> cells = {{text_of(row, "packageName")},
                                           {text_of(row, "installed", "-")},
                                           {text_of(row, "latest", "-"), is_behind ? "33" : ""}};
                if (!unknown.empty()) cells.push_back({text_of(row, "error", "")});
                table.add(std::move(cells));
            }
            print_table(s, table, "No packages installed.");
        }
        if (!unknown.empty()) std::fprintf(stderr, "outdated: the registry could not tell about %s\n", joined(unknown).c_str());
        if (!behind.empty()) std::fprintf(stderr, "outdated: a newer version is available for %s\n", joined(behind).c_str());
        return behind.empty() && unknown.empty() ? kOk : kFailed;
    });
}

/// One package's verify answer: ✓ only when its files are what the last
/// change left (its baseline); what differs otherwise; and, without a
/// baseline, that nothing was compared and how to record one.
int show_verify(Session& s, const std::string& what, const nlohmann::json& r) {
    const std::string name = text_of(r, "packageName"), version = text_of(r, "version");
    const auto intact = r.find("intact");
    const bool has_baseline = intact != r.end() && intact->is_boolean();
    if (!flag_of(r, "success", false) && !has_baseline) {
        const int status = fail(kFailed, what, text_of(r, "message"));
        if (text_of(r, "message") == "Package not found in node_modules") hint_installed_name(s, name);
        return status;
    }
    if (has_baseline && intact->get<bool>() && flag_of(r, "success", false)) {
        if (!s.json()) {
            std::printf("%s %s %s: intact, sha256 %s\n", mark(s, true).c_str(), escaped(name).c_str(), escaped(version).c_str(),
                        escaped(text_of(r, "checksum")).c_str());
        }
        return kOk;
    }
    if (!has_baseline) {
        if (!s.json()) {
            std::printf("%s %s: sha256 %s\n", escaped(name).c_str(), escaped(version).c_str(),
                        escaped(text_of(r, "checksum")).c_str());
        }
        return fail(kFailed, what, "no baseline recorded, so nothing was compared; record what is on disk now with "
                                   "'kestrine verify --record " + name + "'");
    }
    if (!s.json()) {
        const auto changed = count_of(r, "changed_files").value_or(0);
        std::printf("%s %s %s: %llu file%s differ%s from what was installed\n", mark(s, false).c_str(), escaped(name).c_str(),
                    escaped(version).c_str(), static_cast<unsigned long long>(changed), changed == 1 ? "" : "s",
                    changed == 1 ? "s" : "");
        for (const char* kind : {"modified", "missing", "added"}) {
            const auto list = r.find(kind);
            if (list == r.end() || !list->is_array()) continue;
            for (const auto& path : *list) std::printf("  %-9s %s\n", kind, escaped(path.get<std::string>()).c_str());
        }
        std::size_t listed = 0;
        for (const char* kind : {"modified", "missing", "added"}) {
            const auto list = r.find(kind);
            if (list != r.end() && list->is_array()) listed += list->size();
        }
        if (changed > listed) std::printf("  ... and %llu more\n", static_cast<unsigned long long>(changed - listed));
    }
    if (!flag_of(r, "success", false)) return fail(kFailed, what, text_of(r, "message"));
    return kFailed;
}

int run_verify(Session& s, const std::string& name) {
    const std::string what = "verify " + name;
    return s.ask(what, "verify", nlohmann::json{{"packageName", name}}, verify_shape(), false,
                 [&](const nlohmann::json& r) { return show_verify(s, what, r); });
}

int run_verify_all(Session& s) {
    std::vector<std::string> names;
    const int listed = s.ask("verify --all", "list", std::nullopt, list_shape(), false, [&](const nlohmann::json& r) {
        for (const auto* p : rows_by(r, "name")) {
            if (flag_of(*p, "installed", true)) names.push_back(text_of(*p, "name"));
        }
        return kOk;
    }, false);
    if (listed != kOk) return listed;
    int status = kOk;
    std::size_t failed = 0;
    for (const std::string& name : names) {
        if (interrupts() > 0) return kFailed;
        const int one = run_verify(s, name);
        if (one != kOk) ++failed;
        status = std::max(status, one);
    }
    if (!s.json()) {
        if (names.empty()) std::printf("No @tavrin packages installed.\n");
        else if (failed) std::fprintf(stderr, "verify --all: %zu of %zu packages not verified intact\n", failed, names.size());
    }
    return status;
}

int run_record_baseline(Session& s, const std::string& name) {
    const std::string what = "verify --record " + name;
    return s.ask(what, "recordBaseline", nlohmann::json{{"packageName", name}}, record_baseline_shape(), false,
                 [&](const nlohmann::json& r) {
                     if (!flag_of(r, "success", false)) return fail(kFailed, what, text_of(r, "message"));
                     if (!s.json()) std::printf("%s %s\n", mark(s, true).c_str(), escaped(text_of(r, "message")).c_str());
                     return kOk;
                 });
}

int run_audit(Session& s, const std::string& fail_on) {
    const int threshold = *severity_rank(fail_on);
    // How many packages the audit covers: the service answers an error when
    // the package manager left any out, so a report covers every one.
    std::optional<std::size_t> installed;
    if (!s.json()) {
        s.ask_quietly("list", list_shape(), [&](const nlohmann::json& r) {
            installed = 0;
            for (const auto& p : r) *installed += flag_of(p, "installed", true);
            return kOk;
        });
    }
    return s.ask("audit", "audit", std::nullopt, audit_shape(), true, [&](const nlohmann::json& r) {
        std::size_t failing = 0;
        Table table({"SEVERITY", "PACKAGE", {"VULNERABILITY", Fit::Cut}, {"DESCRIPTION", Fit::Drop}});
        // The most severe first (a severity the command does not know
        // counts as the most), then by package.
        std::vector<const nlohmann::json*> findings = rows_by(r, "packageName");
        std::stable_sort(findings.begin(), findings.end(), [](const nlohmann::json* a, const nlohmann::json* b) {
            return severity_rank(text_of(*a, "severity")).value_or(99) > severity_rank(text_of(*b, "severity")).value_or(99);
        });
        for (const auto* row : findings) {
            const nlohmann::json& f = *row;
            const std::string severity = text_of(f, "severity");
            const auto rank = severity_rank(severity);
            // A severity the command does not know counts as meeting any
            // threshold: a security check fails closed.
            if (!rank || *rank >= threshold) ++failing;
            table.add({{severity, !rank || *rank >= 3 ? "31" : *rank == 2 ? "33" : "2"},
                       {text_of(f, "packageName")},
                       {text_of(f, "vulnerability")},
                       {text_of(f, "description")}});
        }
        if (!s.json()) {
            print_table(s, table, "No vulnerabilities found.");
            if (installed) std::printf("%zu package%s audited\n", *installed, *installed == 1 ? "" : "s");
        }
        if (failing > 0) {
            std::fprintf(stderr, "audit: %zu finding%s at or above %s\n", failing, failing == 1 ? "" : "s", fail_on.c_str());
        }
        return failing > 0 ? kFailed : kOk;
    });
}

/// A terminal that takes escape sequences: not a pipe, and not TERM=dumb.
bool capable_terminal(int fd) {
    const char* term = std::getenv("TERM");
    return ::isatty(fd) && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

/// --color: auto is on for a terminal that can show it, unless NO_COLOR.
bool colour_wanted(const std::string& mode, int fd) {
    if (mode == "always") return true;
    if (mode == "never") return false;
    const char* no_color = std::getenv("NO_COLOR");
    return capable_terminal(fd) && (no_color == nullptr || *no_color == '\0');
}

Terminal terminal_of(int fd) {
    Terminal terminal;
    terminal.symbols.utf8 = utf8_locale();
    winsize size{};
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) terminal.columns = size.ws_col;
    return terminal;
}

/// The first word of the command line that is not an option or an option's
/// value, when it names no verb.
std::optional<std::string> unknown_verb(int argc, char** argv, const std::vector<std::string>& verbs) {
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg == "--service" || arg == "--color") {
            ++k;
            continue;
        }
        if (arg.starts_with("-")) continue;
        if (std::find(verbs.begin(), verbs.end(), arg) != verbs.end()) return std::nullopt;
        return std::string(arg);
    }
    return std::nullopt;
}

}  // namespace
}  // namespace kestrine::cli

int main(int argc, char** argv) {
    using namespace kestrine::cli;
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "");

    CLI::App app{"Operate the Kestrine Core service on this host: list, install, update, roll back and check the "
                 "@tavrin packages under /opt/kestrine.\n"
                 "Exit status: 0 success, 1 the operation failed (or health/audit found a problem), 2 usage error, "
                 "3 the service could not be started or answered an error (for health: no service could be asked).",
                 "kestrine"};
    app.set_version_flag("--version", KESTRINE_VERSION, "Print the version and exit");
    app.require_subcommand(1, 1);
    app.fallthrough();
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string where = failed && failed->get_parent() ? failed->get_name() + ": " : "";
        return "kestrine: " + where + escaped(e.what()) + "\nRun 'kestrine --help' for more information.\n";
    });
    Settings settings;
    std::string service, colour = "auto";
    app.add_flag("--json", settings.json, "Print the service's result as one JSON document instead of a table");
    app.add_option("--service", service, "The kestrine-core program to start (default: the one beside this "
                                         "command, else the first on PATH)");
    app.add_option("--color", colour, "Colour: auto (on a terminal, unless NO_COLOR or TERM=dumb), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->capture_default_str();

    std::string package, version, fail_on = "low";
    bool all = false;
    auto* list = app.add_subcommand("list", "List the installed @tavrin packages");
    auto* install = app.add_subcommand("install", "Install a package, at the latest or a given version");
    install->add_option("package", package, "NAME or NAME@VERSION, e.g. @tavrin/agent@2.0.0")->required();
    install->add_option("version", version, "The version, range or tag (instead of @VERSION)");
    auto* update = app.add_subcommand("update", "Update a package (or every package) to its latest version");
    update->add_option("package", package, "The package to update");
    update->add_flag("--all", all, "Update every installed @tavrin package");
    auto* rollback = app.add_subcommand("rollback", "Reinstall the version that a package's last install replaced");
    rollback->add_option("package", package, "The package to roll back")->required();
    auto* sizes = app.add_subcommand("sizes", "Show the bundle size of each package");
    auto* info = app.add_subcommand("info", "Show version, bundle size and install time of each package");
    auto* outdated = app.add_subcommand("outdated", "Show the registry's latest version beside the installed one "
                                                    "(exit 1 when a package is behind)");
    outdated->add_option("package", package, "The package to look up (default: every installed one)");
    auto* health = app.add_subcommand("health", "Show the state of each package's service (exit 1 unless all run)");
    auto* verify = app.add_subcommand("verify", "Check that a package's files are what its last change installed "
                                                "(exit 1 unless they are)");
    verify->add_option("package", package, "The package to verify");
    bool record = false;
    verify->add_flag("--all", all, "Verify every installed @tavrin package");
    verify->add_flag("--record", record, "Record the package's files as they are now as what verify compares with");
    auto* audit = app.add_subcommand("audit", "Run the security audit (exit 1 on findings at or above --fail-on)");
    audit->add_option("--fail-on", fail_on, "Lowest severity that fails: info, low, moderate, high or critical")
        ->check(CLI::IsMember({"info", "low", "moderate", "high", "critical"}))
        ->capture_default_str();

    std::vector<std::string> verbs;
    for (const CLI::App* sub : app.get_subcommands({})) verbs.push_back(sub->get_name());
    if (const auto word = unknown_verb(argc, argv, verbs)) {
        const auto suggestion = closest(*word, verbs);
        std::fprintf(stderr, "kestrine: unknown command '%s'%s\nRun 'kestrine --help' for the commands.\n",
                     escaped(*word).c_str(), suggestion ? (" (did you mean '" + *suggestion + "'?)").c_str() : "");
        return kUsage;
    }
    try {
        app.parse(argc, argv);
        if (update->parsed() && all == !package.empty()) {
            throw CLI::ValidationError("update", "give either a package or --all");
        }
        if (verify->parsed() && all == !package.empty()) {
            throw CLI::ValidationError("verify", "give either a package or --all");
        }
        if (verify->parsed() && record && all) throw CLI::ValidationError("verify", "--record takes one package, not --all");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }

    if (!service.empty()) settings.service = service;
    settings.palette.on = colour_wanted(colour, STDOUT_FILENO);
    settings.terminal = terminal_of(STDOUT_FILENO);
    settings.spinner = capable_terminal(STDERR_FILENO);
    settings.log_colour = colour_wanted(colour, STDERR_FILENO);
    install_interrupt_handlers();
    Session session(std::move(settings));
    if (list->parsed()) return run_list(session);
    if (install->parsed()) return run_install(session, package, version.empty() ? std::nullopt : std::optional(version));
    if (update->parsed()) return all ? run_update_all(session) : run_update(session, package);
    if (rollback->parsed()) return run_rollback(session, package);
    if (sizes->parsed()) return run_sizes(session);
    if (info->parsed()) return run_info(session);
    if (health->parsed()) return run_health(session);
    if (outdated->parsed()) return run_outdated(session, package);
    if (verify->parsed()) {
        if (record) return run_record_baseline(session, package);
        return all ? run_verify_all(session) : run_verify(session, package);
    }
    if (audit->parsed()) return run_audit(session, fail_on);
    return kUsage;
}
