// kestrine: the operator's command. It starts kestrine-core, asks it one
// thing, shows the answer for people (or as JSON for scripts) and stops it.
// Every fact it prints comes from an answer. This file reads the command
// line; verbs.cpp does what it asks.
#include "cli/render.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "cli/verbs.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace kestrine::cli {
namespace {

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
    auto* update = app.add_subcommand("update", "Update a package (or every package) to its latest version; an update "
                                                "keeps no backup record, so a later rollback goes back past it");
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
