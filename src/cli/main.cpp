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
    // Starts past the program's own name. The first word that is neither an option nor an option's
    // value settles the answer, so package names and versions after the verb are not looked at.
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        // These two may take their value as the next word: in "--color never list" the word never
        // must not be read as a verb. Written as --color=never, the value is part of the same word
        // and the next check skips it. Another top-level option with a value has to be added here
        // too.
        if (arg == "--service" || arg == "--color") {
            ++k;
            continue;
        }
        if (arg.starts_with("-")) continue;
        if (std::find(verbs.begin(), verbs.end(), arg) != verbs.end()) return std::nullopt;
        return std::string(arg);
    }
    // No such word at all, as in "kestrine --help" or a bare "kestrine", is left to the parser.
    return std::nullopt;
}

/// The verb a mistyped word most likely meant. A word that reads as a
/// removal ("uninstal", "rmove", "deinstall") is never offered install, nor a
/// word that reads as an install ("instal") a removal: of two verbs that undo
/// each other, a hint must not offer the wrong one.
std::optional<std::string> suggested_verb(std::string_view word, std::vector<std::string> verbs) {
    static constexpr std::string_view kRemovals[] = {"remove", "uninstall"};
    const auto starts = [&](std::initializer_list<std::string_view> prefixes) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return word.starts_with(p); });
    };
    // Without this, deinstall would be two edits from both install and uninstall, and closest
    // would keep install because it comes first in the list. Its "dei" marks it as a removal, so
    // install is taken out and uninstall is offered.
    const bool removal = starts({"un", "ui", "rm", "rem", "del", "dei", "era", "pur"});
    const bool install = !removal && starts({"in", "is", "ni"});
    // The list is this function's own copy, so erasing from it leaves the caller's names alone.
    std::erase_if(verbs, [&](const std::string& verb) {
        const bool removes = std::find(std::begin(kRemovals), std::end(kRemovals), verb) != std::end(kRemovals);
        return (removal && verb == "install") || (install && removes);
    });
    return closest(word, verbs);
}

/// Refuses a package name outside the @tavrin scope, unless --any-scope was
/// given: a forgotten scope ("web") would otherwise fetch an unrelated
/// package of that name from the registry, and install it as root.
bool outside_scope(const std::string& verb, const std::string& typed) {
    // The slash is part of the test, so a scope that merely begins with the same letters, such as
    // "@tavrin-x/web", does not pass.
    if (typed.starts_with("@tavrin/")) return false;
    // A bare name that only lacks the scope, or its "@", is offered with it:
    // "web" → "@tavrin/web", "web@1.0.0" → "@tavrin/web@1.0.0".
    const std::string offered = typed.starts_with("tavrin/") ? "@" + typed : "@tavrin/" + typed;
    const std::string_view bare = std::string_view(offered).substr(std::string_view("@tavrin/").size());
    const std::string_view name = bare.substr(0, bare.find('@'));
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The hint is given only when the name looks plausible under the scope. "@other/web" leaves an
    // empty name before its '@', and "./web" starts with a dot, so neither is offered with the
    // scope put in front.
    const bool plain = !name.empty() && lower_or_digit(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
        return lower_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
    const std::string suggestion = plain ? "; did you mean '" + escaped(offered) + "'?" : "";
    std::fprintf(stderr, "kestrine: %s: %s is not a @tavrin package%s\n", verb.c_str(), escaped(typed).c_str(),
                 suggestion.c_str());
    std::fprintf(stderr, "kestrine: hint: kestrine manages the @tavrin scope; give --any-scope to %s a package outside it\n",
                 verb.c_str());
    // True means refused, with the reason already on stderr, so the caller only has to return the
    // usage status.
    return true;
}

}  // namespace
}  // namespace kestrine::cli

// Works in a fixed order: declare options and verbs, catch an unknown verb, parse, check rules
// between arguments, check the scope, and only then build the session and run one verb. A usage
// error therefore returns before a Session exists.
int main(int argc, char** argv) {
    using namespace kestrine::cli;
    // A write to a pipe whose reader has gone now returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before anything is printed through escaped(): in the default "C" locale,
    // utf8_locale() would say no and wcwidth would not know characters beyond ASCII.
    std::setlocale(LC_ALL, "");

    CLI::App app{"Operate the Kestrine Core service on this host: list, install, update, roll back, remove and check the "
                 "@tavrin packages under /opt/kestrine.\n"
                 "Exit status: 0 success, 1 the operation failed (or health/audit found a problem), 2 usage error, "
                 "3 the service could not be started or answered an error (for health: no service could be asked).",
                 "kestrine"};
    app.set_version_flag("--version", KESTRINE_VERSION, "Print the version and exit");
    app.require_subcommand(1, 1);
    // Lets a top-level option follow the verb, as in "kestrine list --json". Subcommands inherit
    // this setting when they are created, so it has to be set before the first add_subcommand.
    app.fallthrough();
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string where = failed && failed->get_parent() ? failed->get_name() + ": " : "";
        // The parser's message can repeat words from the command line, so it is escaped before it
        // reaches the terminal.
        return "kestrine: " + where + escaped(e.what()) + "\nRun 'kestrine --help' for more information.\n";
    });
    Settings settings;
    std::string service, colour = "auto";
    bool any_scope = false;
    app.add_flag("--json", settings.json, "Print the service's result as one JSON document instead of a table");
    app.add_flag("--any-scope", any_scope, "Take a package name outside the @tavrin scope (refused without it)");
    app.add_option("--service", service, "The kestrine-core program to start (default: the one beside this "
                                         "command, else the first on PATH)");
    app.add_option("--color", colour, "Colour: auto (on a terminal, unless NO_COLOR or TERM=dumb), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->capture_default_str();

    // The verbs share these variables, which works because exactly one verb is accepted per run.
    // The parser keeps references to them, so they must outlive the parse.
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
    auto* rollback = app.add_subcommand("rollback", "Reinstall the version that a package's last install replaced "
                                                    "(or its remove removed)");
    rollback->add_option("package", package, "The package to roll back")->required();
    auto* remove = app.add_subcommand("remove", "Remove a package; a rollback puts it back");
    remove->alias("uninstall");
    remove->add_option("package", package, "The package to remove, by name alone")->required();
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
    // The empty filter asks for every declared subcommand; without an argument the call would give
    // only the parsed ones, and nothing is parsed yet. Aliases are added so that uninstall is not
    // reported as unknown.
    for (const CLI::App* sub : app.get_subcommands({})) {
        verbs.push_back(sub->get_name());
        for (const std::string& alias : sub->get_aliases()) verbs.push_back(alias);
    }
    // Done before parsing, so that a mistyped verb gets a message naming it, with a hint, rather
    // than the parser's general error.
    if (const auto word = unknown_verb(argc, argv, verbs)) {
        const auto suggestion = suggested_verb(*word, verbs);
        std::fprintf(stderr, "kestrine: unknown command '%s'%s\nRun 'kestrine --help' for the commands.\n",
                     escaped(*word).c_str(), suggestion ? (" (did you mean '" + *suggestion + "'?)").c_str() : "");
        return kUsage;
    }
    try {
        app.parse(argc, argv);
        // True when both or neither are given. With neither, all is false and so is
        // !package.empty(); with both, the two are true. A package alone gives false against true
        // and passes.
        if (update->parsed() && all == !package.empty()) {
            throw CLI::ValidationError("update", "give either a package or --all");
        }
        if (verify->parsed() && all == !package.empty()) {
            throw CLI::ValidationError("verify", "give either a package or --all");
        }
        if (verify->parsed() && record && all) throw CLI::ValidationError("verify", "--record takes one package, not --all");
        if (remove->parsed() && package.find('@', 1) != std::string::npos) {
            throw CLI::ValidationError("remove", "give the package's name without a version");
        }
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are thrown as kinds of ParseError, so their handlers must
        // stand before the general one, or asking for help would end as a usage error.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; the parser's own exit code is dropped in favour of
        // kUsage. The ValidationErrors thrown above end here too.
        app.exit(e);
        return kUsage;
    }

    // The package is empty for verbs that take none and for --all, and then there is no name to
    // check.
    if (!package.empty() && !any_scope) {
        // After a successful parse this holds exactly one verb. It carries the main name, so
        // "uninstall" is reported as remove.
        const CLI::App* verb = app.get_subcommands().front();
        if (outside_scope(verb->get_name(), package)) return kUsage;
    }

    if (!service.empty()) settings.service = service;
    // Standard output and standard error are judged separately: with the table redirected to a
    // file and colour on auto, the log on the terminal can still be coloured.
    settings.palette.on = colour_wanted(colour, STDOUT_FILENO);
    settings.terminal = terminal_of(STDOUT_FILENO);
    settings.spinner = capable_terminal(STDERR_FILENO);
    settings.log_colour = colour_wanted(colour, STDERR_FILENO);
    install_interrupt_handlers();
    // The settings are moved into the session and must not be read after this line.
    Session session(std::move(settings));
    if (list->parsed()) return run_list(session);
    if (install->parsed()) return run_install(session, package, version.empty() ? std::nullopt : std::optional(version));
    if (update->parsed()) return all ? run_update_all(session) : run_update(session, package);
    if (rollback->parsed()) return run_rollback(session, package);
    if (remove->parsed()) return run_remove(session, package);
    if (sizes->parsed()) return run_sizes(session);
    if (info->parsed()) return run_info(session);
    if (health->parsed()) return run_health(session);
    if (outdated->parsed()) return run_outdated(session, package);
    if (verify->parsed()) {
        // The check after parsing refused --record with --all, so a package is present here.
        if (record) return run_record_baseline(session, package);
        return all ? run_verify_all(session) : run_verify(session, package);
    }
    if (audit->parsed()) return run_audit(session, fail_on);
    // Each verb declared above has its branch; a new one needs its own, or it would end here as a
    // usage error.
    return kUsage;
}
