#include "ops/health.h"

#include "ops/listing.h"
#include "os/process.h"
#include "base/text.h"

namespace kestrine {

std::uint32_t parse_main_pid(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFFFFFFu) return 0;
    }
    return static_cast<std::uint32_t>(n);
}

UnitState parse_systemctl_show(std::string_view output) {
    UnitState state;
    while (!output.empty()) {
        const std::size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view after = line.substr(eq + 1);
        const std::string_view value = after.substr(0, after.find('='));
        if (line.starts_with("ActiveState=")) {
            state.active = value;
        } else if (line.starts_with("SubState=")) {
            state.sub = value;
        } else if (line.starts_with("MainPID=")) {
            state.pid = parse_main_pid(value);
        }
    }
    return state;
}

namespace {

/// Why systemctl gave no answer: how its run ended, and the first line it
/// wrote on standard error ("System has not been booted with systemd ...").
std::string why_not(const ProcessOutcome& run) {
    std::string why = describe_run("systemctl", run);
    const std::string err = decode_utf8_lossy(run.err);
    for (const std::string_view line : lines_of(err)) {
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        why += ": " + quote_client_text(line);
        break;
    }
    return why;
}

}  // namespace

HealthCheckResult check_health(const Context& context) {
    HealthCheckResult result;
    for (const PackageInfo& package : list_packages(context)) {
        if (!package.service) continue;
        const std::string& name = *package.service;
        // A directory named like an option would reach systemctl as one
        // ("-H host" opens a remote connection); it is reported as a unit
        // systemctl could not report on, without asking it.
        const bool option_like = name.starts_with('-');
        const ProcessOutcome run =
            option_like ? ProcessOutcome{}
                        : context.children->run({"systemctl", {"show", name, "--property=ActiveState,SubState,MainPID"}, std::nullopt});
        if (!run.succeeded()) {
            result.services.push_back({name, "unknown", 0, option_like ? "not asked: the name starts with \"-\"" : why_not(run)});
            result.healthy = false;
            continue;
        }
        const UnitState state = parse_systemctl_show(decode_utf8_lossy(run.out));
        if (state.sub != "running") result.healthy = false;
        result.services.push_back({name, state.active + "/" + state.sub, state.pid, std::nullopt});
    }
    return result;
}

}  // namespace kestrine
