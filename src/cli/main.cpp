// kestrine: the operator's command. It starts kestrine-core, asks it one
// thing, shows the answer for people (or as JSON for scripts) and stops it.
// Every fact it prints comes from an answer.
#include "cli/render.h"
#include "cli/service_process.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kestrine::cli {
namespace {

/// Exit statuses scripts can rely on.
constexpr int kOk = 0, kFailed = 1, kUsage = 2, kServiceError = 3;

struct Settings {
    bool json = false;
    std::optional<std::string> service;
    Palette palette;
    bool spinner = false;  // standard error is a terminal
};

std::string text_of(const nlohmann::json& object, const char* member, const char* fallback = "-") {
    const auto it = object.find(member);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

/// Reports a failure in words, on one line of standard error.
int fail(int status, const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), one_line(why).c_str());
    return status;
}

class Session {
public:
    explicit Session(Settings settings) : settings_(std::move(settings)), service_(find_service(settings_.service)) {}

    /// Asks the service; on an answer with a result, hands it to `show` and
    /// returns its status, otherwise reports the error (status 3).
    template <typename Show>
    int ask(const std::string& what, const std::string& method, const std::optional<nlohmann::json>& params,
            bool long_running, Show show) {
        if (!service_.start_error().empty()) {
            return fail(kServiceError, what, "could not start the service: " + service_.start_error());
        }
        std::function<void(double)> tick;
        if (long_running && settings_.spinner) {
            tick = [&, frame = 0](double seconds) mutable {
                static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
                std::fprintf(stderr, "\r%s %s %.1fs", kFrames[frame++ % 10], what.c_str(), seconds);
                std::fflush(stderr);
            };
        }
        Reply reply = service_.call(method, params, tick);
        if (tick) std::fprintf(stderr, "\r\x1b[K");
        if (auto* problem = std::get_if<std::string>(&reply)) return fail(kServiceError, what, *problem);
        if (auto* error = std::get_if<protocol::ErrorResponse>(&reply)) {
            std::string why = error->error.message;
            if (error->error.data && error->error.data->is_string()) why += ": " + error->error.data->get<std::string>();
            return fail(kServiceError, what, why);
        }
        const nlohmann::json& result = std::get<protocol::Response>(reply).result;
        if (settings_.json) std::printf("%s\n", result.dump(2).c_str());
        return show(result);
    }

    const Palette& palette() const { return settings_.palette; }
    bool json() const { return settings_.json; }

private:
    Settings settings_;
    ServiceProcess service_;
};

std::string mark(const Palette& p, bool ok) { return ok ? p.green("✓") : p.red("✗"); }

int show_install(Session& s, const std::string& what, const nlohmann::json& r) {
    if (r.value("success", false) != true) return fail(kFailed, what, text_of(r, "message"));
    if (!s.json()) {
        const std::string previous = text_of(r, "previous_version", "");
        std::printf("%s %s%s\n", mark(s.palette(), true).c_str(), text_of(r, "message").c_str(),
                    previous.empty() ? "" : (" (was " + previous + ")").c_str());
    }
    return kOk;
}

int run_list(Session& s) {
    return s.ask("list", "list", std::nullopt, false, [&](const nlohmann::json& r) {
        if (s.json()) return kOk;
        if (r.empty()) {
            std::printf("No @tavrin packages installed.\n");
            return kOk;
        }
        Table table({"PACKAGE", "VERSION", "SERVICE"});
        for (const auto& p : r) table.add_plain({text_of(p, "name"), text_of(p, "version"), text_of(p, "service")});
        table.print(stdout, s.palette());
        return kOk;
    });
}

int run_install(Session& s, std::string name, std::optional<std::string> version) {
    // NAME@VERSION: the "@" that starts a scope is not a separator.
    if (!version) {
        if (const std::size_t at = name.rfind('@'); at != std::string::npos && at > 0) {
            version = name.substr(at + 1);
            name.resize(at);
        }
    }
    nlohmann::json params = {{"packageName", name}};
    if (version) params["version"] = *version;
    const std::string what = "install " + name + (version ? "@" + *version : "");
    return s.ask(what, "install", params, true, [&](const nlohmann::json& r) { return show_install(s, what, r); });
}

int run_update(Session& s, const std::string& name) {
    const std::string what = "update " + name;
    return s.ask(what, "update", nlohmann::json{{"packageName", name}}, true,
                 [&](const nlohmann::json& r) { return show_install(s, what, r); });
}

int run_update_all(Session& s) {
    return s.ask("update --all", "updateAll", std::nullopt, true, [&](const nlohmann::json& r) {
        bool all_ok = true;
        Table table({"", "VERSION", "PREVIOUS", "MESSAGE"});
        for (const auto& u : r) {
            const bool ok = u.value("success", false) == true;
            all_ok = all_ok && ok;
            table.add({{ok ? "✓" : "✗", mark(s.palette(), ok)},
                       {text_of(u, "version"), ""},
                       {text_of(u, "previous_version"), ""},
                       {one_line(text_of(u, "message")), ""}});
        }
        if (!s.json()) {
            if (table.empty()) {
                std::printf("No @tavrin packages installed.\n");
            } else {
                table.print(stdout, s.palette());
            }
        }
        if (!all_ok) std::fprintf(stderr, "update --all: some packages were not updated\n");
        return all_ok ? kOk : kFailed;
    });
}

int run_rollback(Session& s, const std::string& name) {
    const std::string what = "rollback " + name;
    return s.ask(what, "rollback", nlohmann::json{{"packageName", name}}, true, [&](const nlohmann::json& r) {
        if (r.value("success", false) != true) return fail(kFailed, what, text_of(r, "message"));
        if (!s.json()) {
            std::printf("%s %s: %s → %s\n", mark(s.palette(), true).c_str(), text_of(r, "message").c_str(),
                        text_of(r, "previous_version").c_str(), text_of(r, "current_version").c_str());
        }
        return kOk;
    });
}

std::string size_of(const nlohmann::json& object, const char* member) {
    const auto it = object.find(member);
    return it != object.end() && it->is_number_unsigned() ? human_size(it->get<std::uint64_t>()) : "-";
}

int run_sizes(Session& s) {
    return s.ask("sizes", "sizes", std::nullopt, false, [&](const nlohmann::json& r) {
        if (s.json()) return kOk;
        Table table({"PACKAGE", "VERSION", "SIZE", "FILES"});
        for (const auto& b : r) {
            table.add_plain({text_of(b, "packageName"), text_of(b, "version"), size_of(b, "distSizeBytes"),
                             b.contains("fileCount") ? b["fileCount"].dump() : "-"});
        }
        table.print(stdout, s.palette());
        return kOk;
    });
}

int run_info(Session& s) {
    return s.ask("info", "installedInfo", std::nullopt, false, [&](const nlohmann::json& r) {
        if (s.json()) return kOk;
        Table table({"PACKAGE", "VERSION", "SIZE", "INSTALLED"});
        for (const auto& i : r) {
            const std::string at = text_of(i, "installedAt", "");
            table.add_plain({text_of(i, "packageName"), text_of(i, "version"), size_of(i, "distSizeBytes"),
                             at.empty() ? "-" : local_time(at)});
        }
        table.print(stdout, s.palette());
        return kOk;
    });
}

int run_health(Session& s) {
    return s.ask("health", "health", std::nullopt, false, [&](const nlohmann::json& r) {
        const bool healthy = r.value("healthy", false) == true;
        if (!s.json()) {
            Table table({"SERVICE", "STATUS", "PID"});
            const auto services = r.value("services", nlohmann::json::array());
            for (const auto& svc : services) {
                const std::string status = text_of(svc, "status");
                const bool running = status.ends_with("/running");
                const auto pid = svc.value("pid", 0u);
                table.add({{text_of(svc, "name"), ""},
                           {status, running ? s.palette().green(status) : s.palette().red(status)},
                           {pid ? std::to_string(pid) : "-", ""}});
            }
            if (table.empty()) {
                std::printf("No services to check.\n");
            } else {
                table.print(stdout, s.palette());
            }
        }
        if (!healthy) std::fprintf(stderr, "health: not every service is running\n");
        return healthy ? kOk : kFailed;
    });
}

int run_verify(Session& s, const std::string& name) {
    const std::string what = "verify " + name;
    return s.ask(what, "verify", nlohmann::json{{"packageName", name}}, false, [&](const nlohmann::json& r) {
        if (r.value("success", false) != true) return fail(kFailed, what, text_of(r, "message"));
        if (!s.json()) {
            std::printf("%s %s %s: sha256 %s\n", mark(s.palette(), true).c_str(), text_of(r, "packageName").c_str(),
                        text_of(r, "version").c_str(), text_of(r, "checksum").c_str());
        }
        return kOk;
    });
}

int run_audit(Session& s, const std::string& fail_on) {
    const int threshold = *severity_rank(fail_on);
    return s.ask("audit", "audit", std::nullopt, true, [&](const nlohmann::json& r) {
        std::size_t failing = 0;
        Table table({"SEVERITY", "PACKAGE", "VULNERABILITY", "DESCRIPTION"});
        for (const auto& f : r) {
            const std::string severity = text_of(f, "severity");
            const auto rank = severity_rank(severity);
            // A severity the command does not know counts as meeting any
            // threshold: a security check fails closed.
            if (!rank || *rank >= threshold) ++failing;
            const std::string painted = !rank || *rank >= 3 ? s.palette().red(severity)
                                        : *rank == 2        ? s.palette().yellow(severity)
                                                            : s.palette().dim(severity);
            table.add({{severity, painted},
                       {text_of(f, "packageName"), ""},
                       {text_of(f, "vulnerability"), ""},
                       {text_of(f, "description"), ""}});
        }
        if (!s.json()) {
            if (table.empty()) {
                std::printf("No vulnerabilities found.\n");
            } else {
                table.print(stdout, s.palette());
            }
        }
        if (failing > 0) {
            std::fprintf(stderr, "audit: %zu finding%s at or above %s\n", failing, failing == 1 ? "" : "s", fail_on.c_str());
        }
        return failing > 0 ? kFailed : kOk;
    });
}

bool colour_wanted(int fd) {
    const char* no_color = std::getenv("NO_COLOR");
    return ::isatty(fd) && (no_color == nullptr || *no_color == '\0');
}

}  // namespace
}  // namespace kestrine::cli

int main(int argc, char** argv) {
    using namespace kestrine::cli;
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Operate the Kestrine Core service on this host: list, install, update, roll back and check the "
                 "@tavrin packages under /opt/kestrine.\n"
                 "Exit status: 0 success, 1 the operation failed (or health/audit found a problem), 2 usage error, "
                 "3 the service could not be started or answered an error.",
                 "kestrine"};
    app.set_version_flag("--version", KESTRINE_VERSION, "Print the version and exit");
    app.require_subcommand(1, 1);
    app.fallthrough();
    Settings settings;
    std::string service;
    app.add_flag("--json", settings.json, "Print the service's result as one JSON document instead of a table");
    app.add_option("--service", service, "The kestrine-core program to start (default: the one beside this "
                                         "command, else the first on PATH)");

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
    auto* health = app.add_subcommand("health", "Show the state of each package's service (exit 1 unless all run)");
    auto* verify = app.add_subcommand("verify", "Check a package's layout and show its main file's SHA-256");
    verify->add_option("package", package, "The package to verify")->required();
    auto* audit = app.add_subcommand("audit", "Run the security audit (exit 1 on findings at or above --fail-on)");
    audit->add_option("--fail-on", fail_on, "Lowest severity that fails: info, low, moderate, high or critical")
        ->check(CLI::IsMember({"info", "low", "moderate", "high", "critical"}))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
        if (update->parsed() && all == !package.empty()) {
            throw CLI::ValidationError("update", "give either a package or --all");
        }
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
    settings.palette.on = colour_wanted(STDOUT_FILENO);
    settings.spinner = ::isatty(STDERR_FILENO);
    Session session(std::move(settings));
    if (list->parsed()) return run_list(session);
    if (install->parsed()) return run_install(session, package, version.empty() ? std::nullopt : std::optional(version));
    if (update->parsed()) return all ? run_update_all(session) : run_update(session, package);
    if (rollback->parsed()) return run_rollback(session, package);
    if (sizes->parsed()) return run_sizes(session);
    if (info->parsed()) return run_info(session);
    if (health->parsed()) return run_health(session);
    if (verify->parsed()) return run_verify(session, package);
    if (audit->parsed()) return run_audit(session, fail_on);
    return kUsage;
}
