/*
 * Carries out the command's verbs. Each run_ function builds the parameters, lets Session::ask()
 * send the request and parse the answer, and gives it a callback that prints and returns the exit
 * status. Failed package changes go through fail_change(), which adds hints; installs and updates
 * share show_install(). Results go to standard output, failures and hints to standard error. Under
 * --json the callbacks leave standard output alone, because Session has already printed the result
 * there. Extra questions, such as the version before a change, use ask_quietly() and must come
 * before the change whose effect they are compared with.
 */
#include "cli/verbs.h"

#include "base/notices.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kestrine::cli {
namespace {

// Used only for hints and the write-access test; no request carries it.
constexpr const char* kInstallRoot = "/opt/kestrine";

/// A text of an answer as it is shown: "-" when the answer has none.
std::string shown(const std::optional<std::string>& text) { return text.value_or("-"); }

/// The parameters of a method about one package.
nlohmann::json package_params(const std::string& name) { return {{"packageName", name}}; }

/// The rows of an answer in the order a table shows them: by `key` (a
/// package or service name), keeping the answer's order among equals.
template <typename Row>
std::vector<const Row*> sorted_by(const std::vector<Row>& rows, std::optional<std::string> Row::*key) {
    // The result points into `rows`, so it must not outlive them; the answer itself keeps its
    // order, which run_update_all() relies on.
    std::vector<const Row*> sorted;
    for (const Row& row : rows) sorted.push_back(&row);
    // A row without the key sorts as an empty text, so it comes first, as in Session's JSON
    // output.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Row* a, const Row* b) { return (a->*key).value_or("") < (b->*key).value_or(""); });
    return sorted;
}

/// A change's failure as the operator reads it: the package manager's own
/// words, or, when it printed none, that it gave no reason.
std::string failure_text(const std::string& message) {
    // How the service words a failed package-manager run of an install,
    // update or rollback, and of a remove.
    static constexpr std::string_view kRunsFailed[] = {notices::kAddFailed, notices::kRemoveFailed};
    // Only a message that begins with one of these leads is looked into; any other is returned as
    // it came.
    const auto* lead = std::find_if(std::begin(kRunsFailed), std::end(kRunsFailed),
                                    [&](std::string_view failed) { return message.starts_with(failed); });
    if (lead == std::end(kRunsFailed)) return message;
    const std::string_view failed = *lead;
    // Finds where the package manager's own words would start. Nothing there, or a ";" that begins
    // the service's next clause, means it printed none.
    const std::size_t reason = message.find_first_not_of(" \t\r\n", failed.size());
    if (reason != std::string::npos && message[reason] != ';') return message;
    // With L for the lead, "L" becomes "Lbun gave no reason" and "L ; x" becomes "Lbun gave no
    // reason; x". When nothing follows, substr() starts at the message's size, which is valid and
    // gives an empty text.
    return std::string(failed) + "bun gave no reason" + message.substr(reason == std::string::npos ? message.size() : reason);
}

/// A failed change of packages: the failure, then hints for the set-up
/// faults operators meet first.
int fail_change(const std::string& what, const std::string& message) {
    // A name or version the service refuses is the operator's to mend.
    const bool refused = message.starts_with(notices::kInvalidName) || message.starts_with(notices::kInvalidVersion);
    // The reworded text is only for display; the hints below search the message as the service
    // sent it.
    const int status = fail(refused ? kUsage : kFailed, what, failure_text(message));
    // The hint depends on the service wording ENOENT exactly as os_error_text() does here.
    const std::string not_found = os_error_text(ENOENT);
    if (message.find(std::string(notices::kAddNotRun) + not_found) != std::string::npos ||
        message.find(std::string(notices::kRemoveNotRun) + not_found) != std::string::npos) {
        std::fprintf(stderr, "kestrine: hint: bun was not found on the service's PATH; install it (see "
                             "/usr/share/doc/kestrine-core/README.Debian)\n");
    }
    const auto has = [&](std::string_view text) { return message.find(text) != std::string::npos; };
    // The " - " before each number keeps a 500 elsewhere in the message, say in a size, from being
    // taken for an HTTP status. This chain gives at most one hint, the first that fits; the hint
    // above and the one below it are decided separately.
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
    } else if (has("; the install root could not be restored: ")) {
        // The change's journal stays: the next change, or the service's next
        // start, finishes or undoes it.
        std::fprintf(stderr, "kestrine: hint: the change was left as it stood; the next change or start of the service "
                             "finishes or undoes it\n");
    }
    // Tested after every failed change, whatever the message says, because the wording of a
    // permission fault varies with the step that met it.
    if (::geteuid() != 0 && ::access(kInstallRoot, W_OK) != 0) {
        std::fprintf(stderr, "kestrine: hint: changing packages needs write access to %s; run this as root (for "
                             "example with sudo)\n", kInstallRoot);
    }
    return status;
}

std::string mark(const Session& s, bool ok) {
    return ok ? s.palette().green(s.symbols().ok()) : s.palette().red(s.symbols().failed());
}

/// Names for a message, escaped, joined by ", ".
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + escaped(n);
    return text;
}

/// The table, or what stands for one without rows.
void print_table(Session& s, const Table& table, const char* when_empty) {
    // The replacement text goes to standard output as well, so the caller must have ruled out
    // --json.
    if (table.empty()) {
        std::printf("%s\n", when_empty);
    } else {
        table.print(stdout, s.palette(), s.terminal());
    }
}

// Only an absent size becomes "-"; a size of zero is shown as "0 B".
std::string size_text(const std::optional<std::uint64_t>& bytes) { return bytes ? human_size(*bytes) : "-"; }

/// install and update: what is on disk now, and what was before (`before`,
/// from a list asked first; else the version the root declared).
int show_install(Session& s, const std::string& what, const std::string& name, const ChangeResult& r, const char* verb,
                 const std::optional<std::string>& before) {
    // An answer without a success member counts as a failure.
    if (!r.success.value_or(false)) return fail_change(what, shown(r.message));
    if (!s.json()) {
        // What is unpacked now, as the service found it after the run; the
        // declared version (a range without its "^") only when it found none.
        const std::string declared = shown(r.version);
        const std::string now = escaped(r.installed_version.value_or(declared));
        // Only an explicit false means nothing changed; an answer that leaves it out is reported
        // as a change.
        if (!r.changed.value_or(true)) {
            std::printf("%s %s is already at %s\n", mark(s, true).c_str(), escaped(name).c_str(), now.c_str());
            return kOk;
        }
        // The version from the earlier list wins over the one in the answer. With "1.2.0" the line
        // ends in " (was 1.2.0)"; with an empty text the whole bracket is left out.
        const std::string previous = before ? *before : r.previous_version.value_or("");
        const std::string was = previous.empty() ? "" : " (was " + escaped(previous) + ")";
        // The verb only picks the sentence; anything other than "Updated" is worded as an install.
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
    // Stays absent when the request fails, because the callback below is not run then.
    std::optional<std::string> version;
    s.ask_quietly("list", read_list, [&](const std::vector<ListedPackage>& r) {
        for (const auto& p : r) {
            // A listed package counts as unpacked unless the answer says installed is false; one
            // declared but not unpacked has no earlier version to show.
            if (shown(p.name) == name && p.installed.value_or(true)) version = shown(p.version);
        }
        return kOk;
    });
    return version;
}

/// For a change of a package that is not installed: the installed name it
/// resembles, as a hint.
void hint_installed_name(Session& s, const std::string& name) {
    std::vector<std::string> names;
    // Takes every listed name, including packages declared but not unpacked, since any of them may
    // be the one that was meant.
    s.ask_quietly("list", read_list, [&](const std::vector<ListedPackage>& r) {
        for (const auto& p : r) names.push_back(shown(p.name));
        return kOk;
    });
    // closest() can return the very same word when the name is in the list; suggesting it would
    // help no one.
    if (const auto like = closest(name, names); like && *like != name) {
        std::fprintf(stderr, "kestrine: hint: %s is not installed; did you mean '%s'?\n", escaped(name).c_str(),
                     escaped(*like).c_str());
    }
}

/// One package's verify answer: ✓ only when its files are what the last
/// change left (its baseline); what differs otherwise; and, without a
/// baseline, that nothing was compared and how to record one.
int show_verify(Session& s, const std::string& what, const Verification& r) {
    const std::string name = shown(r.package), version = shown(r.version);
    // The presence of `intact` tells whether there was a baseline, its value whether the files
    // match it. The branches below depend on this order: failed without a baseline, intact,
    // nothing to compare with, and last, different.
    const bool has_baseline = r.intact.has_value();
    const bool success = r.success.value_or(false);
    if (!success && !has_baseline) {
        const int status = fail(kFailed, what, shown(r.message));
        // Matches the service's whole message; with other wording the failure is still reported,
        // only without the hint.
        if (shown(r.message) == "Package not found in node_modules") hint_installed_name(s, name);
        return status;
    }
    // Success is asked for as well: an answer that says intact but not successful falls through to
    // the end and fails with its message.
    if (has_baseline && *r.intact && success) {
        if (!s.json()) {
            std::printf("%s %s %s: intact, sha256 %s\n", mark(s, true).c_str(), escaped(name).c_str(), escaped(version).c_str(),
                        escaped(shown(r.checksum)).c_str());
        }
        return kOk;
    }
    if (!has_baseline) {
        if (!s.json()) {
            // The failed case has returned above, so the answer was a success here and its
            // checksum is worth showing, though the status is still a failure.
            std::printf("%s %s: sha256 %s\n", escaped(name).c_str(), escaped(version).c_str(), escaped(shown(r.checksum)).c_str());
        }
        if (r.baseline == "unreadable") {
            return fail(kFailed, what, "its baseline cannot be read (the service's log says why), so nothing was compared; "
                                       "record what is on disk now with 'kestrine verify --record " + name + "'");
        }
        return fail(kFailed, what, "no baseline recorded, so nothing was compared; record what is on disk now with "
                                   "'kestrine verify --record " + name + "'");
    }
    if (!s.json()) {
        // The service's own total, which can be larger than the number of paths it lists.
        const auto changed = r.changed_files.value_or(0);
        // The endings agree with the count: "1 file differs", "3 files differ".
        std::printf("%s %s %s: %llu file%s differ%s from what was installed\n", mark(s, false).c_str(), escaped(name).c_str(),
                    escaped(version).c_str(), static_cast<unsigned long long>(changed), changed == 1 ? "" : "s",
                    changed == 1 ? "s" : "");
        const std::pair<const char*, const std::vector<std::string>*> differences[] = {
            {"modified", &r.modified}, {"missing", &r.missing}, {"added", &r.added}};
        std::size_t listed = 0;
        for (const auto& [kind, paths] : differences) {
            for (const std::string& path : *paths) std::printf("  %-9s %s\n", kind, escaped(path).c_str());
            listed += paths->size();
        }
        // With 120 changed and 100 paths listed this prints "... and 20 more". The test also keeps
        // the unsigned subtraction from wrapping when the lists are longer than the total.
        if (changed > listed) std::printf("  ... and %llu more\n", static_cast<unsigned long long>(changed - listed));
    }
    // The message is added only when the check itself failed; a plain difference has been listed
    // above and needs just the status.
    if (!success) return fail(kFailed, what, shown(r.message));
    return kFailed;
}

}  // namespace

int run_list(Session& s) {
    // The "name" at the end of this call orders the JSON rows as sorted_by() orders the table;
    // change both together.
    return s.ask("list", "list", std::nullopt, read_list, false, [&](const std::vector<ListedPackage>& r) {
        if (s.json()) return kOk;
        if (r.empty()) {
            std::printf("No @tavrin packages installed.\n");
            return kOk;
        }
        Table table({"PACKAGE", "VERSION", {"SERVICE", Fit::Drop}});
        for (const auto* p : sorted_by(r, &ListedPackage::name)) table.add({{shown(p->name)}, {shown(p->version)}, {shown(p->service)}});
        table.print(stdout, s.palette(), s.terminal());
        return kOk;
    }, true, "name");
}

int run_install(Session& s, std::string name, std::optional<std::string> version) {
    // NAME@VERSION: the "@" that starts a scope is not a separator.
    if (const std::size_t at = name.rfind('@'); at != std::string::npos && at > 0) {
        if (version) {
            std::fprintf(stderr, "kestrine: install: give the version either as NAME@VERSION or as a second "
                                 "argument, not both\n");
            return kUsage;
        }
        // "NAME@" is a version left out, not a request for the latest.
        if (at + 1 == name.size()) {
            std::fprintf(stderr, "kestrine: install: %s: a version must follow the \"@\" (leave both out for the latest)\n",
                         escaped(name).c_str());
            return kUsage;
        }
        // Copied before resize() cuts it off the name.
        version = name.substr(at + 1);
        name.resize(at);
    }
    nlohmann::json params = package_params(name);
    if (version) params["version"] = *version;
    const std::string what = "install " + name + (version ? "@" + *version : "");
    // Asked before the install, since afterwards the list would show the new version. Nothing
    // prints it under --json, so the extra request is saved.
    const auto before = s.json() ? std::nullopt : unpacked_before(s, name);
    return s.ask(what, "install", params, read_change, true,
                 [&](const ChangeResult& r) { return show_install(s, what, name, r, "Installed", before); });
}

int run_update(Session& s, const std::string& name) {
    const std::string what = "update " + name;
    const auto before = s.json() ? std::nullopt : unpacked_before(s, name);
    return s.ask(what, "update", package_params(name), read_change, true, [&](const ChangeResult& r) {
        const int status = show_install(s, what, name, r, "Updated", before);
        // The note below needs a version that was really replaced, so it is skipped after a
        // failure, without a change, or when the earlier version is not known.
        if (status != kOk || s.json() || !r.changed.value_or(true) || !before) return status;
        // An update keeps no backup record: a rollback after it goes back
        // past the version it replaced.
        s.ask_quietly("rollbackTarget", read_rollback_target, [&](const Target& t) {
            // If 1.3.0 was just replaced and the backup holds 1.2.0, the note says a rollback goes
            // back to 1.2.0, not 1.3.0. When the two agree there is nothing to warn of.
            if (t.version && *t.version != *before) {
                std::printf("  a rollback goes back to %s, not %s: an update keeps no backup record\n", escaped(*t.version).c_str(),
                            escaped(*before).c_str());
            }
            return kOk;
        }, package_params(name));
        // The update's own status; a failed rollbackTarget request does not change it.
        return status;
    });
}

int run_update_all(Session& s) {
    // The service updates the installed packages in the order it lists
    // them; the list names the rows.
    std::vector<std::string> names, versions;  // and what was unpacked before
    // The last argument keeps this list out of the JSON output, so that only the updateAll result
    // is printed.
    const int listed = s.ask("update --all", "list", std::nullopt, read_list, false, [&](const std::vector<ListedPackage>& r) {
        for (const auto& p : r) {
            // Entry k here must stand for answer k below. A package that is not unpacked gets no
            // answer of its own, so keeping it would shift every later name.
            if (!p.installed.value_or(true)) continue;
            names.push_back(shown(p.name));
            versions.push_back(shown(p.version));
        }
        return kOk;
    }, false);
    if (listed != kOk) return listed;
    // A signal during the list stops the command before any package is changed.
    if (interrupts() > 0) return kFailed;
    return s.ask("update --all", "updateAll", std::nullopt, read_update_all, true, [&](const std::vector<ChangeResult>& r) {
        std::vector<std::string> failed;
        Table table({"", "PACKAGE", "VERSION", {"PREVIOUS", Fit::Drop}, "MESSAGE"});
        // Rows are matched by position and kept in the service's order; sorting either side alone
        // would put names beside the wrong results. An answer beyond the list gets "-" as its
        // name.
        for (std::size_t k = 0; k < r.size(); ++k) {
            const ChangeResult& u = r[k];
            const bool ok = u.success.value_or(false);
            const std::string name = k < names.size() ? names[k] : "-";
            // Collected whether or not a table is shown, since the summary and the status need it
            // under --json too.
            if (!ok) failed.push_back(name);
            // What is on disk now and was before; a row that changed
            // nothing says so instead of the service's "Updated".
            const std::string now = u.installed_version.value_or(shown(u.version));
            // A failed row is never called unchanged, so its message is not hidden.
            const bool unchanged = ok && !u.changed.value_or(true);
            table.add({{std::string(ok ? s.symbols().ok() : s.symbols().failed()), ok ? "32" : "31"},
                       {name},
                       {now},
                       {k < versions.size() ? versions[k] : shown(u.previous_version)},
                       {unchanged ? "already at " + now : one_line(shown(u.message))}});
        }
        if (!s.json()) {
            print_table(s, table, "No @tavrin packages installed.");
        }
        if (!failed.empty()) {
            std::fprintf(stderr, "update --all: %zu of %zu packages not updated: %s\n", failed.size(), r.size(),
                         joined(failed).c_str());
        }
        // An empty answer has no failures and so counts as success.
        return failed.empty() ? kOk : kFailed;
    });
}

int run_rollback(Session& s, const std::string& name) {
    const std::string what = "rollback " + name;
    return s.ask(what, "rollback", package_params(name), read_rollback, true, [&](const RollbackResult& r) {
        const std::string message = shown(r.message);
        // Told apart from other failures because a mistyped name is likely here. The failure line
        // is printed first, then the hint, and the status is the failure's.
        if (message == "Package not installed") {
            const int status = fail_change(what, message);
            hint_installed_name(s, name);
            return status;
        }
        if (!r.success.value_or(false)) return fail_change(what, message);
        if (!s.json()) {
            // What was found on disk is preferred; the version the answer calls current is used
            // only without it.
            const std::string now = escaped(r.installed_version.value_or(shown(r.current_version)));
            // Only a change says something changed.
            if (!r.changed.value_or(true)) {
                std::printf("%s %s is already at %s\n", mark(s, true).c_str(), escaped(name).c_str(), now.c_str());
                return kOk;
            }
            // Reads as the service's message, then old and new version, for example "1.3.0 →
            // 1.2.0", with "->" when the character set is not UTF-8.
            std::printf("%s %s: %s %s %s\n", mark(s, true).c_str(), escaped(message).c_str(),
                        escaped(shown(r.previous_version)).c_str(), std::string(s.symbols().arrow()).c_str(), now.c_str());
        }
        return kOk;
    });
}

int run_remove(Session& s, const std::string& name) {
    const std::string what = "remove " + name;
    return s.ask(what, "remove", package_params(name), read_remove, true, [&](const ChangeResult& r) {
        // Only a reported failure ends here; a package that was not there is a success without a
        // change and is handled next.
        if (!r.success.value_or(false)) return fail_change(what, shown(r.message));
        // Only a change says something changed; a name that is not there
        // may be a mistyped one.
        if (!r.changed.value_or(true)) {
            if (!s.json()) std::printf("%s %s is not installed\n", mark(s, true).c_str(), escaped(name).c_str());
            // Goes to standard error, so it is given under --json as well.
            hint_installed_name(s, name);
            // The package is absent, which is what was asked for, so a repeated remove succeeds.
            return kOk;
        }
        if (!s.json()) {
            const std::string previous = r.previous_version.value_or("");
            const std::string was = previous.empty() ? "" : " (was " + escaped(previous) + ")";
            // After a remove, a version still on disk means the files stayed, so "Removed" would
            // be untrue.
            if (r.installed_version) {
                // Taken out of the root manifest, but still unpacked (another
                // package loads it): the service's words say so.
                std::printf("%s %s%s\n", mark(s, true).c_str(), one_line(shown(r.message)).c_str(), was.c_str());
            } else {
                std::printf("%s Removed %s%s\n", mark(s, true).c_str(), escaped(name).c_str(), was.c_str());
            }
        }
        return kOk;
    });
}

int run_sizes(Session& s) {
    // "packageName" is the member's name in the JSON, while the table sorts by the parsed
    // `package` field.
    return s.ask("sizes", "sizes", std::nullopt, read_sizes, false, [&](const std::vector<BundleSize>& r) {
        if (s.json()) return kOk;
        Table table({"PACKAGE", "VERSION", {"SIZE", Fit::Drop}, {"FILES", Fit::Drop}});
        for (const auto* b : sorted_by(r, &BundleSize::package)) {
            table.add({{shown(b->package)}, {shown(b->version)}, {size_text(b->bytes)},
                       {b->files ? std::to_string(*b->files) : "-"}});
        }
        table.print(stdout, s.palette(), s.terminal());
        return kOk;
    }, true, "packageName");
}

int run_info(Session& s) {
    return s.ask("info", "installedInfo", std::nullopt, read_info, false, [&](const std::vector<InstalledPackage>& r) {
        if (s.json()) return kOk;
        Table table({"PACKAGE", "VERSION", {"SIZE", Fit::Drop}, {"INSTALLED", Fit::Drop}});
        for (const auto* i : sorted_by(r, &InstalledPackage::package)) {
            // An empty time is treated like an absent one, so the cell shows "-" instead of a
            // blank; a text that is not a time is shown unchanged by local_time().
            const std::string at = i->installed_at.value_or("");
            table.add({{shown(i->package)}, {shown(i->version)}, {size_text(i->bytes)}, {at.empty() ? "-" : local_time(at)}});
        }
        table.print(stdout, s.palette(), s.terminal());
        return kOk;
    }, true, "packageName");
}

int run_health(Session& s) {
    return s.ask("health", "health", std::nullopt, read_health, false, [&](const Health& r) {
        // An answer that does not say counts as not healthy.
        const bool healthy = r.healthy.value_or(false);
        const std::vector<ServiceState>& services = r.services;
        // Which services do not run, and which could not even be asked.
        std::vector<std::string> down, unasked;
        std::string first_reason;
        for (const auto& svc : services) {
            const std::string reason = svc.reason.value_or("");
            // A reason means the service's state could not be learned, so its status is not judged
            // and it is not also listed as down.
            if (!reason.empty()) {
                unasked.push_back(shown(svc.name));
                if (first_reason.empty()) first_reason = reason;
            } else if (!shown(svc.status).ends_with("/running")) {
                down.push_back(shown(svc.name));
            }
        }
        if (!s.json()) {
            // The REASON column exists only when some service has a reason, and the rows below add
            // their last cell under the same test, so cells and headers stay in step.
            const bool reasons = !unasked.empty();
            Table table(reasons ? std::vector<Column>{"SERVICE", "STATUS", {"PID", Fit::Drop}, "REASON"}
                                : std::vector<Column>{"SERVICE", "STATUS", {"PID", Fit::Drop}});
            for (const auto* svc : sorted_by(services, &ServiceState::name)) {
                const std::string status = shown(svc->status);
                // Zero stands for no process, as does an absent pid; both are shown as "-".
                const auto pid = svc->pid.value_or(0);
                std::vector<Cell> row = {{shown(svc->name)},
                                         {status, status.ends_with("/running") ? "32" : "31"},
                                         {pid ? std::to_string(pid) : "-"}};
                if (reasons) row.push_back({shown(svc->reason)});
                table.add(std::move(row));
            }
            print_table(s, table, "No services to check.");
        }
        // When none could be asked the fault lies in the asking, so the status is kServiceError
        // and one reason stands for all. Without the test for an empty list, no services at all
        // would match too, as 0 equals 0.
        if (!services.empty() && unasked.size() == services.size()) {
            std::fprintf(stderr, "health: no service could be asked: %s\n", escaped(first_reason).c_str());
            return kServiceError;
        }
        if (!healthy) {
            std::string what = down.empty() ? "" : "not running: " + joined(down);
            // With both kinds the line reads "not running: a; could not be asked: b"; with one
            // kind only its own part appears.
            if (!unasked.empty()) what += (what.empty() ? "" : "; ") + std::string("could not be asked: ") + joined(unasked);
            // The service may answer unhealthy although no row here explains it; the general
            // sentence covers that.
            std::fprintf(stderr, "health: %s\n", what.empty() ? "not every service is running" : what.c_str());
        }
        // The service's own verdict decides, not the rows counted above.
        return healthy ? kOk : kFailed;
    });
}

int run_outdated(Session& s, const std::string& package) {
    // An empty name asks about every package by sending no parameters at all.
    const std::optional<nlohmann::json> params = package.empty() ? std::nullopt : std::optional(package_params(package));
    return s.ask("outdated", "outdated", params, read_outdated, true, [&](const std::vector<RegistryVersion>& r) {
        std::vector<std::string> behind, unknown;
        std::string first_error;
        for (const auto& row : r) {
            // A row may enter both lists: being outdated and carrying an error are tested
            // separately.
            if (row.outdated.value_or(false)) behind.push_back(shown(row.package));
            const std::string error = row.error.value_or("");
            if (!error.empty()) {
                unknown.push_back(shown(row.package));
                if (first_error.empty()) first_error = error;
            }
        }
        if (!s.json()) {
            // The ERROR column appears only when a row has an error; the cells below are added
            // under the same condition.
            Table table(unknown.empty() ? std::vector<Column>{"PACKAGE", "INSTALLED", "LATEST"}
                                        : std::vector<Column>{"PACKAGE", "INSTALLED", "LATEST", "ERROR"});
            for (const auto* row : sorted_by(r, &RegistryVersion::package)) {
                std::vector<Cell> cells = {{shown(row->package)},
                                           {shown(row->installed)},
                                           {shown(row->latest), row->outdated.value_or(false) ? "33" : ""}};
                if (!unknown.empty()) cells.push_back({row->error.value_or("")});
                table.add(std::move(cells));
            }
            print_table(s, table, "No packages installed.");
        }
        if (!unknown.empty()) std::fprintf(stderr, "outdated: the registry could not tell about %s\n", joined(unknown).c_str());
        if (!behind.empty()) std::fprintf(stderr, "outdated: a newer version is available for %s\n", joined(behind).c_str());
        // An unanswered package fails the command too, since nobody can say it is up to date.
        return behind.empty() && unknown.empty() ? kOk : kFailed;
    }, true, "packageName");
}

// Also called by run_verify_all(), once for each package.
int run_verify(Session& s, const std::string& name) {
    const std::string what = "verify " + name;
    return s.ask(what, "verify", package_params(name), read_verify, false,
                 [&](const Verification& r) { return show_verify(s, what, r); });
}

int run_verify_all(Session& s) {
    std::vector<std::string> names;
    const int listed = s.ask("verify --all", "list", std::nullopt, read_list, false, [&](const std::vector<ListedPackage>& r) {
        // Sorted as run_list() shows them, so the reports come in that order. The names are copied
        // because the parsed list is gone once ask() returns.
        for (const auto* p : sorted_by(r, &ListedPackage::name)) {
            if (p->installed.value_or(true)) names.push_back(shown(p->name));
        }
        return kOk;
    }, false);
    if (listed != kOk) return listed;
    int status = kOk;
    std::size_t failed = 0;
    for (const std::string& name : names) {
        // Checked between packages: after a stop signal no further one is started, and the summary
        // is left out.
        if (interrupts() > 0) return kFailed;
        // Under --json each package's result is printed as a document of its own.
        const int one = run_verify(s, name);
        if (one != kOk) ++failed;
        // Keeps the worst status, as the numbers rise with severity: results of 0, 1, 3 and 1 give
        // 3, so a service fault is not hidden by later packages.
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
    // show_verify() sends the operator here when a package has no baseline that can be read.
    return s.ask(what, "recordBaseline", package_params(name), read_record_baseline, false, [&](const Recorded& r) {
        if (!r.success.value_or(false)) return fail(kFailed, what, shown(r.message));
        if (!s.json()) std::printf("%s %s\n", mark(s, true).c_str(), escaped(shown(r.message)).c_str());
        return kOk;
    });
}

int run_audit(Session& s, const std::string& fail_on) {
    // The caller must pass a word severity_rank() knows, since the rank is used without a test.
    const int threshold = *severity_rank(fail_on);
    // How many packages the audit covers: the service answers an error when
    // the package manager left any out, so a report covers every one.
    std::optional<std::size_t> installed;
    if (!s.json()) {
        s.ask_quietly("list", read_list, [&](const std::vector<ListedPackage>& r) {
            // Set to zero only once the list has arrived, so a failed request leaves it absent and
            // the closing count is not printed, instead of claiming 0 packages.
            installed = 0;
            // Adds 1 or 0; an entry that does not say whether it is installed counts as 1.
            for (const auto& p : r) *installed += p.installed.value_or(true);
            return kOk;
        });
    }
    return s.ask("audit", "audit", std::nullopt, read_audit, true, [&](const std::vector<Finding>& r) {
        std::size_t failing = 0;
        Table table({"SEVERITY", "PACKAGE", {"VULNERABILITY", Fit::Cut}, {"DESCRIPTION", Fit::Drop}});
        // The most severe first (a severity the command does not know
        // counts as the most), then by package.
        std::vector<const Finding*> findings = sorted_by(r, &Finding::package);
        // The list is already in package order, and a stable sort keeps that order within each
        // severity. The 99 lies above every known rank, which puts unknown words, and a missing
        // severity shown as "-", at the top.
        std::stable_sort(findings.begin(), findings.end(), [](const Finding* a, const Finding* b) {
            return severity_rank(shown(a->severity)).value_or(99) > severity_rank(shown(b->severity)).value_or(99);
        });
        for (const Finding* f : findings) {
            const std::string severity = shown(f->severity);
            const auto rank = severity_rank(severity);
            // A severity the command does not know counts as meeting any
            // threshold: a security check fails closed.
            if (!rank || *rank >= threshold) ++failing;
            // Red for rank 3 and up or an unknown word, yellow for rank 2, dim for anything lower.
            table.add({{severity, !rank || *rank >= 3 ? "31" : *rank == 2 ? "33" : "2"},
                       {shown(f->package)},
                       {shown(f->vulnerability)},
                       {shown(f->description)}});
        }
        if (!s.json()) {
            print_table(s, table, "No vulnerabilities found.");
            if (installed) std::printf("%zu package%s audited\n", *installed, *installed == 1 ? "" : "s");
        }
        if (failing > 0) {
            // The threshold affects only this count and the status; the table lists every finding,
            // including those below it.
            std::fprintf(stderr, "audit: %zu finding%s at or above %s\n", failing, failing == 1 ? "" : "s", fail_on.c_str());
        }
        return failing > 0 ? kFailed : kOk;
    });
}

}  // namespace kestrine::cli
