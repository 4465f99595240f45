// The operator's command, kestrine, driving the real service in the
// namespace with fake tools: its tables, its JSON, its exit statuses, and
// what it shows on a terminal.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

namespace kestrine::testing {
namespace {

const char* kAuditReport =
    R"({"kestrine-dep":[{"id":1,"url":"https://x/1","title":"Prototype Pollution","severity":"high"},)"
    R"({"id":2,"url":"https://x/2","title":"ReDoS","severity":"low"}]})";

/// @tavrin/agent 1.4.2 installed with a backup record of 1.0.0; a package
/// manager that installs what it is asked for and reports two advisories;
/// a service manager that says every service runs.
void prepare(Sandbox& box) {
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.2"}})");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.4.2"})");
    box.write_file("node_modules/@tavrin/agent/dist/index.js", std::string(1536, 'x'));
    box.write_file("backups/tavrin-agent.json", "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
    const timespec times[2] = {{0, UTIME_OMIT}, {1714564800, 0}};
    utimensat(AT_FDCWD, (box.root() / "node_modules/@tavrin/agent/package.json").c_str(), times, 0);
    box.add_fake("bun", std::string(R"(if [ "$1" = audit ]; then printf '%s' ')") + kAuditReport + R"('; exit 1; fi
case "$2" in
  *@*@*) v="${2##*@}";;
  *) v=2.0.0;;
esac
printf '{"dependencies":{"@tavrin/agent":"^%s"}}' "$v" > package.json)");
    box.add_fake("systemctl", "printf 'ActiveState=active\\nSubState=running\\nMainPID=4242\\n'");
    box.set_env("TZ", "UTC");
}

RunResult kestrine(Sandbox& box, std::vector<std::string> args) {
    RunOptions options;
    options.command = {KESTRINE_CLI};
    options.command.insert(options.command.end(), args.begin(), args.end());
    return box.run("", options);
}

TEST(Cli, TablesForEveryVerb) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"list"}, "PACKAGE        VERSION  SERVICE\n@tavrin/agent  1.4.2    agent\n"},
        {{"sizes"}, "PACKAGE        VERSION  SIZE     FILES\n@tavrin/agent  1.4.2    1.5 KiB  1\n"},
        {{"info"}, "PACKAGE        VERSION  SIZE     INSTALLED\n@tavrin/agent  1.4.2    1.5 KiB  2024-05-01 12:00:00 UTC\n"},
        {{"health"}, "SERVICE  STATUS          PID\nagent    active/running  4242\n"},
        {{"verify", "@tavrin/agent"},
         "✓ @tavrin/agent 1.4.2: sha256 4685348c9decbdf928fb1f37fe3e57c84f812ad5b2ba0e9032bed4337a86a503\n"},
        {{"install", "@tavrin/agent@2.0.0"}, "✓ Installed @tavrin/agent@2.0.0 (was 1.4.2)\n"},
        {{"install", "@tavrin/agent", "2.0.0"}, "✓ Installed @tavrin/agent@2.0.0 (was 1.4.2)\n"},
        {{"update", "@tavrin/agent"}, "✓ Updated @tavrin/agent to 2.0.0 (was 1.4.2)\n"},
        {{"update", "--all"}, "   VERSION  PREVIOUS  MESSAGE\n✓  2.0.0    1.4.2     Updated @tavrin/agent to 2.0.0\n"},
        {{"rollback", "@tavrin/agent"}, "✓ Rolled back @tavrin/agent: 1.4.2 → 1.0.0\n"},
        {{"audit", "--fail-on", "critical"},
         "SEVERITY  PACKAGE       VULNERABILITY        DESCRIPTION\n"
         "high      kestrine-dep  Prototype Pollution  https://x/1\n"
         "low       kestrine-dep  ReDoS                https://x/2\n"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        prepare(box);
        RunResult r = kestrine(box, c.args);
        EXPECT_EQ(r.exit_status, 0) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

TEST(Cli, JsonIsTheServicesResult) {
    struct Case {
        std::vector<std::string> args;
        std::string result;
    };
    const std::vector<Case> cases = {
        {{"--json", "list"}, R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.4.2"}])"},
        {{"list", "--json"}, R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.4.2"}])"},
        {{"--json", "sizes"}, R"([{"distSizeBytes":1536,"fileCount":1,"packageName":"@tavrin/agent","version":"1.4.2"}])"},
        {{"--json", "info"},
         R"([{"distSizeBytes":1536,"installedAt":"2024-05-01T12:00:00+00:00","packageName":"@tavrin/agent","version":"1.4.2"}])"},
        {{"--json", "health"}, R"({"healthy":true,"services":[{"name":"agent","pid":4242,"status":"active/running"}]})"},
        {{"--json", "install", "@tavrin/agent@2.0.0"},
         R"({"message":"Installed @tavrin/agent@2.0.0","previous_version":"1.4.2","success":true,"version":"2.0.0"})"},
        {{"--json", "rollback", "@tavrin/agent"},
         R"({"current_version":"1.0.0","message":"Rolled back @tavrin/agent","previous_version":"1.4.2","success":true})"},
        {{"--json", "audit", "--fail-on", "critical"},
         R"([{"description":"https://x/1","packageName":"kestrine-dep","severity":"high","vulnerability":"Prototype Pollution"},)"
         R"({"description":"https://x/2","packageName":"kestrine-dep","severity":"low","vulnerability":"ReDoS"}])"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        prepare(box);
        RunResult r = kestrine(box, c.args);
        EXPECT_EQ(r.exit_status, 0) << c.args[1] << r.err;
        EXPECT_EQ(r.out, nlohmann::json::parse(c.result).dump(2) + "\n") << c.args[1];
    }
}

TEST(Cli, ExitStatusesAndFailureMessages) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string bun;  // empty: the fixture's
        int status;
        std::string err;  // expected start of standard error
    };
    const std::vector<Case> cases = {
        {"failed install", {"install", "@tavrin/missing"},
         "printf 'Resolving dependencies\\nerror: GET http://r/@tavrin%%2fmissing - 404\\n' >&2; exit 1", 1,
         "install @tavrin/missing: bun add failed: error: GET http://r/@tavrin%2fmissing - 404\n"},
        {"refused name", {"install", "/abs/dir"}, "", 1, "install /abs/dir: Invalid package name: /abs/dir\n"},
        {"no backup", {"rollback", "@tavrin/other"}, "", 1, "rollback @tavrin/other: Package not installed\n"},
        {"findings at low", {"audit"}, "", 1, "audit: 2 findings at or above low\n"},
        {"findings at high", {"audit", "--fail-on", "high"}, "", 1, "audit: 1 finding at or above high\n"},
        {"audit could not run", {"audit"}, "printf 'error: ConnectionRefused\\n' >&2; exit 1", 3,
         "audit: Security audit could not run: bun audit exited with status 1: error: ConnectionRefused; npm audit"},
        {"unknown verb", {"bogus"}, "", 2, ""},
        {"update needs a name or --all", {"update"}, "", 2, "update: give either a package or --all"},
        {"bad severity", {"audit", "--fail-on", "extreme"}, "", 2, "--fail-on: extreme not in"},
        {"missing package", {"verify"}, "", 2, ""},
        {"no service", {"--service", "/nonexistent/kestrine-core", "list"}, "", 3,
         "list: could not start the service: /nonexistent/kestrine-core: No such file or directory (os error 2)\n"},
        {"not a service", {"--service", "/bin/true", "list"}, "", 3, "list: the service ended without answering\n"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        prepare(box);
        box.without_system_path();
        box.add_path("/bin");
        if (!c.bun.empty()) box.add_fake("bun", c.bun);
        RunResult r = kestrine(box, c.args);
        EXPECT_EQ(r.exit_status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    }

    Sandbox unhealthy;
    prepare(unhealthy);
    unhealthy.add_fake("systemctl", "printf 'ActiveState=failed\\nSubState=dead\\nMainPID=0\\n'");
    RunResult r = kestrine(unhealthy, {"health"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "SERVICE  STATUS       PID\nagent    failed/dead  -\n");
    EXPECT_EQ(r.err, "health: not every service is running\n");
}

/// Runs kestrine under a pseudo-terminal (util-linux script), so that both
/// of its output streams are a terminal.
RunResult kestrine_on_terminal(Sandbox& box, const std::string& args) {
    RunOptions options;
    options.command = {"/usr/bin/script", "-qec", std::string(KESTRINE_CLI) + " " + args, "/dev/null"};
    return box.run("", options);
}

TEST(Cli, SpinnerAndColourOnATerminalOnly) {
    Sandbox box;
    prepare(box);
    box.add_fake("bun", "sleep 0.6\nprintf '{\"dependencies\":{\"@tavrin/agent\":\"^2.0.0\"}}' > package.json");
    box.set_env("NO_COLOR", "");
    RunResult terminal = kestrine_on_terminal(box, "install @tavrin/agent@2.0.0");
    EXPECT_EQ(terminal.exit_status, 0) << terminal.err;
    EXPECT_NE(terminal.out.find("\r⠋ install @tavrin/agent@2.0.0 0."), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("\r\x1b[K"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("\x1b[32m✓\x1b[0m Installed @tavrin/agent@2.0.0"), std::string::npos) << terminal.out;

    RunResult table = kestrine_on_terminal(box, "list");
    EXPECT_NE(table.out.find("\x1b[1mPACKAGE\x1b[0m"), std::string::npos) << table.out;

    box.set_env("NO_COLOR", "1");
    RunResult no_colour = kestrine_on_terminal(box, "list");
    EXPECT_EQ(no_colour.out.find('\x1b'), std::string::npos) << no_colour.out;

    box.set_env("NO_COLOR", "");
    RunResult piped = kestrine(box, {"install", "@tavrin/agent@2.0.0"});
    EXPECT_EQ(piped.out, "✓ Installed @tavrin/agent@2.0.0 (was 2.0.0)\n");
    EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace kestrine::testing
