// The operator's command, kestrine, driving the real service in the
// namespace with fake tools: its tables, its JSON, its exit statuses, and
// what it shows on a terminal.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace kestrine::testing {
namespace {

// One advisory is high and one low, so a threshold can fall above both (critical), between them
// (high) or at the lower one (low). The title ends up as the vulnerability and the url as the
// description. The text goes between single quotes in the fake's shell script, so it must not
// contain one itself.
const char* kAuditReport =
    R"({"kestrine-dep":[{"id":1,"url":"https://x/1","title":"Prototype Pollution","severity":"high"},)"
    R"({"id":2,"url":"https://x/2","title":"ReDoS","severity":"low"}]})";

/// @tavrin/agent 1.4.2 installed with a backup record of 1.0.0; a package
/// manager that installs what it is asked for (declares it and unpacks its
/// manifest), removes what it is asked to and reports two advisories;
/// a service manager that says every service runs.
void prepare(Sandbox& box) {
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.2"}})");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.4.2"})");
    // The 1536 bytes are what the size columns show as 1.5 KiB (1536 / 1024) and the JSON as
    // distSizeBytes 1536.
    box.write_file("node_modules/@tavrin/agent/dist/index.js", std::string(1536, 'x'));
    // A rollback goes to the version in this record, 1.0.0, whatever version is installed at the
    // time.
    box.write_file("backups/tavrin-agent.json", "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
    // The second entry sets the modification time to 1714564800, which is 2024-05-01 12:00:00 UTC,
    // the install time that info reports; UTIME_OMIT leaves the access time alone. This has to
    // come after the manifest is written, since writing it again would set the time to now.
    const timespec times[2] = {{0, UTIME_OMIT}, {1714564800, 0}};
    utimensat(AT_FDCWD, (box.root() / "node_modules/@tavrin/agent/package.json").c_str(), times, 0);
    box.add_fake("bun", std::string(R"(if [ "$1" = audit ]; then printf '%s' ')") + kAuditReport + R"('; exit 1; fi
if [ "$1" = remove ]; then printf '{"dependencies":{}}' > package.json; rm -rf "node_modules/$2"; exit 0; fi
case "$2" in
  *@*@*) v="${2##*@}";;
  *) v=2.0.0;;
esac
printf '{"dependencies":{"@tavrin/agent":"^%s"}}' "$v" > package.json
if [ "$1" = add ]; then
  printf '{"name":"@tavrin/agent","version":"%s"}' "$v" > node_modules/@tavrin/agent/package.json
fi)");
    // The reply is the same whatever unit is asked about. The pid 4242 and "active/running", the
    // two states joined, are what the health cases expect.
    box.add_fake("systemctl", "printf 'ActiveState=active\\nSubState=running\\nMainPID=4242\\n'");
    // The info table prints the install time in a time zone, so the zone is fixed to keep
    // "12:00:00 UTC" true on every machine.
    box.set_env("TZ", "UTC");
}

// The service is not named here, so the command has to find and start the real one itself. The
// arguments are passed as separate words, whereas kestrine_on_terminal below takes them as shell
// text.
RunResult kestrine(Sandbox& box, std::vector<std::string> args) {
    RunOptions options;
    options.command = {KESTRINE_CLI};
    options.command.insert(options.command.end(), args.begin(), args.end());
    return box.run("", options);
}

// Each verb runs once against the same starting state, and both streams and the status are
// compared in full. Progress and warnings must therefore stay out of the output: a successful case
// leaves standard error empty.
TEST(Cli, TablesForEveryVerb) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status = 0;
        std::string err = "";
    };
    // The numbers come from prepare(). The one file counted is dist/index.js; the manifest is not
    // part of the size. The baseline's 3 entries match package.json, dist and dist/index.js. Both
    // ways to write a version, NAME@VERSION and a second argument, must give the same line. The
    // audit case ends with 0 because its highest finding is high, below the threshold critical.
    const std::vector<Case> cases = {
        {{"list"}, "PACKAGE        VERSION  SERVICE\n@tavrin/agent  1.4.2    agent\n"},
        {{"sizes"}, "PACKAGE        VERSION  SIZE     FILES\n@tavrin/agent  1.4.2    1.5 KiB  1\n"},
        {{"info"}, "PACKAGE        VERSION  SIZE     INSTALLED\n@tavrin/agent  1.4.2    1.5 KiB  2024-05-01 12:00:00 UTC\n"},
        {{"health"}, "SERVICE  STATUS          PID\nagent    active/running  4242\n"},
        // Installed before baselines were kept: nothing to compare with.
        {{"verify", "@tavrin/agent"},
         "@tavrin/agent 1.4.2: sha256 4685348c9decbdf928fb1f37fe3e57c84f812ad5b2ba0e9032bed4337a86a503\n", 1,
         "verify @tavrin/agent: no baseline recorded, so nothing was compared; record what is on disk now with "
         "'kestrine verify --record @tavrin/agent'\n"},
        {{"verify", "--record", "@tavrin/agent"}, "✓ Recorded the baseline of @tavrin/agent (3 entries)\n"},
        {{"install", "@tavrin/agent@2.0.0"}, "✓ Installed @tavrin/agent 2.0.0 (was 1.4.2)\n"},
        {{"install", "@tavrin/agent", "2.0.0"}, "✓ Installed @tavrin/agent 2.0.0 (was 1.4.2)\n"},
        {{"update", "@tavrin/agent"},
         "✓ Updated @tavrin/agent to 2.0.0 (was 1.4.2)\n"
         "  a rollback goes back to 1.0.0, not 1.4.2: an update keeps no backup record\n"},
        {{"update", "--all"},
         "   PACKAGE        VERSION  PREVIOUS  MESSAGE\n✓  @tavrin/agent  2.0.0    1.4.2     Updated @tavrin/agent to 2.0.0\n"},
        {{"rollback", "@tavrin/agent"}, "✓ Rolled back @tavrin/agent: 1.4.2 → 1.0.0\n"},
        {{"remove", "@tavrin/agent"}, "✓ Removed @tavrin/agent (was 1.4.2)\n"},
        {{"uninstall", "@tavrin/agent"}, "✓ Removed @tavrin/agent (was 1.4.2)\n"},
        {{"remove", "@tavrin/other"}, "✓ @tavrin/other is not installed\n"},
        {{"audit", "--fail-on", "critical"},
         "SEVERITY  PACKAGE       VULNERABILITY        DESCRIPTION\n"
         "high      kestrine-dep  Prototype Pollution  https://x/1\n"
         "low       kestrine-dep  ReDoS                https://x/2\n"
         "1 package audited\n"},
    };
    for (const Case& c : cases) {
        // Install, update, rollback and remove change the tree, so no case may start from what
        // another left.
        Sandbox box;
        prepare(box);
        RunResult r = kestrine(box, c.args);
        EXPECT_EQ(r.exit_status, c.status) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(Cli, WhatChangedNothingIsNeverSaidToHaveChanged) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* at;  ///< the version declared and unpacked before
        std::string out;
    };
    // Each case asks for the version that is there already. A rollback's goal is the backup
    // record's 1.0.0, and an update's is the 2.0.0 that the fake gives when no version is named,
    // so "at" is set to the one that fits the verb. All of them still count as success, with
    // status 0.
    const std::vector<Case> cases = {
        {"a second rollback", {"rollback", "@tavrin/agent"}, "1.0.0", "✓ @tavrin/agent is already at 1.0.0\n"},
        {"update --all at the latest", {"update", "--all"}, "2.0.0",
         "   PACKAGE        VERSION  PREVIOUS  MESSAGE\n✓  @tavrin/agent  2.0.0    2.0.0     already at 2.0.0\n"},
        {"update at the latest", {"update", "@tavrin/agent"}, "2.0.0", "✓ @tavrin/agent is already at 2.0.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        prepare(box);
        // This overwrites what prepare() wrote. The declared range and the unpacked version move
        // together; if only one did, the run would have something left to bring into line.
        box.write_file("package.json", std::string(R"({"dependencies":{"@tavrin/agent":"^)") + c.at + R"("}})");
        box.write_file("node_modules/@tavrin/agent/package.json", std::string(R"({"name":"@tavrin/agent","version":")") + c.at + R"("})");
        const RunResult r = kestrine(box, c.args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Cli, AnUnreadableBaselineIsNotTakenForNone) {
    Sandbox box;
    prepare(box);
    // The text breaks off inside a string, as a file cut short would, so it exists but does not
    // parse. The operator must be told that it cannot be read, not that no baseline was recorded,
    // because the second would hide that one had been kept.
    box.write_file(".kestrine/baselines/tavrin-agent.json", "{\"half");
    const RunResult r = kestrine(box, {"verify", "@tavrin/agent"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // The message is searched for, not compared with the whole stream, because the service's own
    // log line about the unreadable file may be on standard error too.
    EXPECT_NE(r.err.find("verify @tavrin/agent: its baseline cannot be read (the service's log says why), so nothing was "
                         "compared; record what is on disk now with 'kestrine verify --record @tavrin/agent'\n"),
              std::string::npos)
        << r.err;
}

// With --json the command prints the result member alone, without the envelope around it, indented
// by two spaces and ended by a newline. The option works before the verb and after it, as the
// first two cases show.
TEST(Cli, JsonIsTheServicesResult) {
    struct Case {
        std::vector<std::string> args;
        std::string result;
    };
    // The values match the tables above but keep their raw form: 1536 in place of "1.5 KiB", and
    // "2024-05-01T12:00:00+00:00" in place of the table's date. A null is written out, as in
    // "reason":null, not left out, so a script can count on the member being there.
    const std::vector<Case> cases = {
        {{"--json", "list"}, R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.4.2"}])"},
        {{"list", "--json"}, R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.4.2"}])"},
        {{"--json", "sizes"}, R"([{"distSizeBytes":1536,"fileCount":1,"packageName":"@tavrin/agent","version":"1.4.2"}])"},
        {{"--json", "info"},
         R"([{"distSizeBytes":1536,"installedAt":"2024-05-01T12:00:00+00:00","packageName":"@tavrin/agent","version":"1.4.2"}])"},
        {{"--json", "health"}, R"({"healthy":true,"services":[{"name":"agent","pid":4242,"reason":null,"status":"active/running"}]})"},
        {{"--json", "install", "@tavrin/agent@2.0.0"},
         R"({"changed":true,"error_kind":null,"installed_version":"2.0.0","message":"Installed @tavrin/agent@2.0.0",)"
         R"("packageName":"@tavrin/agent","previous_version":"1.4.2","success":true,"version":"2.0.0"})"},
        {{"--json", "rollback", "@tavrin/agent"},
         R"({"changed":true,"current_version":"1.0.0","error_kind":null,"installed_version":"1.0.0",)"
         R"("message":"Rolled back @tavrin/agent","packageName":"@tavrin/agent","previous_version":"1.4.2",)"
         R"("success":true})"},
        {{"--json", "remove", "@tavrin/agent"},
         R"({"changed":true,"error_kind":null,"installed_version":null,"message":"Removed @tavrin/agent",)"
         R"("packageName":"@tavrin/agent","previous_version":"1.4.2","success":true})"},
        {{"--json", "audit", "--fail-on", "critical"},
         R"([{"description":"https://x/1","packageName":"kestrine-dep","severity":"high","vulnerability":"Prototype Pollution"},)"
         R"({"description":"https://x/2","packageName":"kestrine-dep","severity":"low","vulnerability":"ReDoS"}])"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        prepare(box);
        RunResult r = kestrine(box, c.args);
        // The failure text uses args[1], so each case needs at least two words. All are expected
        // to succeed, which is why audit is given the threshold critical: with the default one the
        // two findings would make the status 1.
        EXPECT_EQ(r.exit_status, 0) << c.args[1] << r.err;
        EXPECT_EQ(r.out, nlohmann::json::parse(c.result).dump(2) + "\n") << c.args[1];
    }
}

// The statuses fall into three groups. 1 means the operation was tried and failed, or found
// something to report; 2 means the request itself was refused, by the command or by the service; 3
// means no usable answer could be had, as with a service that does not start or an audit that
// could not run.
TEST(Cli, ExitStatusesAndFailureMessages) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string bun;  // empty: the fixture's
        int status;
        // Only the start is compared, so a case can leave out a hint or usage text that follows.
        // Where a hint is part of the case, it is written out.
        std::string err;  // expected start of standard error
    };
    // In the first case the reason quoted is the "error:" line, not the progress line before it;
    // %%2f is printf's way to print %2f. With --any-scope, /abs/dir passes the command's own scope
    // check and the service refuses it, hence the different wording from the verify case without
    // that option. For the root that could not be put back, the fake changes the root files and
    // fails, then also fails the "bun install" meant to restore them, so both failures appear in
    // one message.
    const std::vector<Case> cases = {
        {"failed install", {"install", "@tavrin/missing"},
         "printf 'Resolving dependencies\\nerror: GET http://r/@tavrin%%2fmissing - 404\\n' >&2; exit 1", 1,
         "install @tavrin/missing: bun add failed: error: GET http://r/@tavrin%2fmissing - 404\n"},
        {"refused name", {"--any-scope", "install", "/abs/dir"}, "", 2, "install /abs/dir: Invalid package name: /abs/dir\n"},
        {"refused version", {"install", "@tavrin/agent@file:/x"}, "", 2,
         "install @tavrin/agent@file:/x: Invalid version: file:/x\n"},
        {"no backup", {"rollback", "@tavrin/other"}, "", 1, "rollback @tavrin/other: Package not installed\n"},
        {"a name like an installed one", {"rollback", "@tavrin/agnet"}, "", 1,
         "rollback @tavrin/agnet: Package not installed\n"
         "kestrine: hint: @tavrin/agnet is not installed; did you mean '@tavrin/agent'?\n"},
        {"verify of a name like an installed one", {"verify", "@tavrin/agnet"}, "", 1,
         "verify @tavrin/agnet: Package not found in node_modules\n"
         "kestrine: hint: @tavrin/agnet is not installed; did you mean '@tavrin/agent'?\n"},
        {"registry down", {"install", "@tavrin/agent@2.0.0"},
         "echo 'error: ConnectionRefused downloading package manifest @tavrin/agent' >&2; exit 1", 1,
         "install @tavrin/agent@2.0.0: bun add failed: error: ConnectionRefused downloading package manifest @tavrin/agent\n"
         "kestrine: hint: the registry did not answer; check that it is up and that the @tavrin scope's registry in "
         "/opt/kestrine/bunfig.toml (or .npmrc) is right\n"},
        {"a failure bun gave no reason for", {"install", "@tavrin/agent@2.0.0"}, "exit 1", 1,
         "install @tavrin/agent@2.0.0: bun add failed: bun gave no reason\n"},
        {"a failure whose root could not be put back",
         {"install", "@tavrin/agent@2.0.0"},
         "[ \"$1\" = install ] && exit 1; printf '{}' > bun.lock; printf '{\"dependencies\":{}}' > package.json; exit 1", 1,
         "install @tavrin/agent@2.0.0: bun add failed: bun gave no reason; the install root could not be restored: "
         "bun install --frozen-lockfile exited with status 1\n"
         "kestrine: hint: the change was left as it stood; the next change or start of the service finishes or undoes it\n"},
        {"findings at low", {"audit"}, "", 1, "audit: 2 findings at or above low\n"},
        {"findings at high", {"audit", "--fail-on", "high"}, "", 1, "audit: 1 finding at or above high\n"},
        {"audit could not run", {"audit"}, "printf 'error: ConnectionRefused\\n' >&2; exit 1", 3,
         "audit: Security audit could not run: bun audit exited with status 1: error: ConnectionRefused; npm audit"},
        {"unknown verb", {"bogus"}, "", 2, "kestrine: unknown command 'bogus'\n"},
        {"mistyped verb", {"lst"}, "", 2, "kestrine: unknown command 'lst' (did you mean 'list'?)\n"},
        {"mistyped verb after an option", {"--json", "instal", "x"}, "", 2,
         "kestrine: unknown command 'instal' (did you mean 'install'?)\n"},
        {"update needs a name or --all", {"update"}, "", 2, "kestrine: update: give either a package or --all"},
        {"bad severity", {"audit", "--fail-on", "extreme"}, "", 2, "kestrine: --fail-on: extreme not in"},
        {"missing package", {"verify"}, "", 2, "kestrine: "},
        {"version twice", {"install", "@tavrin/agent@1", "2"}, "", 2,
         "kestrine: install: give the version either as NAME@VERSION or as a second argument, not both\n"},
        {"extra argument", {"list", "more"}, "", 2, "kestrine: "},
        {"remove with a version", {"remove", "@tavrin/agent@1.4.2"}, "", 2,
         "kestrine: remove: give the package's name without a version\n"},
        {"a removal bun gave no reason for", {"remove", "@tavrin/agent"}, "exit 1", 1,
         "remove @tavrin/agent: bun remove failed: bun gave no reason\n"},
        {"remove of a name like an installed one", {"remove", "@tavrin/agnet"}, "", 0,
         "kestrine: hint: @tavrin/agnet is not installed; did you mean '@tavrin/agent'?\n"},
        {"a name without the scope", {"install", "web"}, "", 2,
         "kestrine: install: web is not a @tavrin package; did you mean '@tavrin/web'?\n"
         "kestrine: hint: kestrine manages the @tavrin scope; give --any-scope to install a package outside it\n"},
        {"a name and version without the scope", {"install", "web@1.0.0"}, "", 2,
         "kestrine: install: web@1.0.0 is not a @tavrin package; did you mean '@tavrin/web@1.0.0'?\n"},
        {"a scope without its @", {"uninstall", "tavrin/agent"}, "", 2,
         "kestrine: remove: tavrin/agent is not a @tavrin package; did you mean '@tavrin/agent'?\n"},
        {"another scope", {"rollback", "@other/agent"}, "", 2,
         "kestrine: rollback: @other/agent is not a @tavrin package\nkestrine: hint: "},
        {"a path", {"verify", "/abs/dir"}, "", 2, "kestrine: verify: /abs/dir is not a @tavrin package\nkestrine: hint: "},
        {"a version left out after the @", {"install", "@tavrin/agent@"}, "", 2,
         "kestrine: install: @tavrin/agent@: a version must follow the \"@\" (leave both out for the latest)\n"},
        {"bad colour", {"--color", "sometimes", "list"}, "", 2, "kestrine: --color: sometimes not in"},
        {"no service", {"--service", "/nonexistent/kestrine-core", "list"}, "", 3,
         "list: could not start the service: /nonexistent/kestrine-core: No such file or directory (os error 2)\n"},
        {"not a service", {"--service", "/bin/true", "list"}, "", 3, "list: the service ended without answering\n"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        prepare(box);
        // The search path is narrowed so that package managers installed elsewhere on the machine
        // do not answer for the fakes; /bin is added back because the fakes are shell scripts and
        // call ordinary tools.
        box.without_system_path();
        box.add_path("/bin");
        if (!c.bun.empty()) box.add_fake("bun", c.bun);
        RunResult r = kestrine(box, c.args);
        EXPECT_EQ(r.exit_status, c.status) << c.name << ": " << r.err;
        // rfind with position 0 can match only at the very start, so this asks whether standard
        // error begins with the expected text.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    }

    Sandbox no_bun;
    prepare(no_bun);
    no_bun.without_system_path();
    no_bun.add_path("/bin");
    // prepare() has just put the fake there, so it is taken away again to leave a service that
    // finds no bun at all. That is status 1, a failed install, not 3: the service did start and
    // answer.
    std::filesystem::remove(no_bun.base() / "bin/bun");
    RunResult missing = kestrine(no_bun, {"install", "@tavrin/agent"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find("kestrine: hint: bun was not found on the service's PATH"), std::string::npos) << missing.err;

    // A service known not to run gives status 1; when no service could be asked, the state is
    // unknown and the status is 3, so that a monitor can tell an outage from a failed check. A
    // MainPID of 0 means there is no process and is shown as "-". The REASON column appears just
    // in the case that has a reason to show.
    struct HealthCase {
        const char* what;
        std::string systemctl;
        int status;
        std::string out, err;
    };
    const std::vector<HealthCase> health = {
        {"a service that does not run", "printf 'ActiveState=failed\\nSubState=dead\\nMainPID=0\\n'", 1,
         "SERVICE  STATUS       PID\nagent    failed/dead  -\n", "health: not running: agent\n"},
        {"no service could be asked", "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1", 3,
         "SERVICE  STATUS   PID  REASON\nagent    unknown  -    systemctl exited with status 1: Failed to connect to bus: No such file "
         "or directory\n",
         "health: no service could be asked: systemctl exited with status 1: Failed to connect to bus: No such file or "
         "directory\n"},
    };
    for (const HealthCase& c : health) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        prepare(box);
        box.add_fake("systemctl", c.systemctl);
        RunResult r = kestrine(box, {"health"});
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Closeness in letters alone would mislead. "unstall" is one changed letter from "install" but two
// added letters from "uninstall", and still uninstall must be offered. "ninstall" is one letter
// away from both, and there install is expected. A wrong offer here would lead the operator to do
// the opposite of what was meant.
TEST(Cli, TypoHintsNeverOfferTheVerbThatUndoesIt) {
    struct Case {
        const char* typed;
        const char* offered;  ///< nullptr: no hint
    };
    const Case cases[] = {
        // Removals never get install offered, however close it is.
        {"uninstal", "uninstall"}, {"unistall", "uninstall"}, {"unstall", "uninstall"}, {"uinstall", "uninstall"},
        {"deinstall", "uninstall"}, {"remvoe", "remove"}, {"rmove", "remove"}, {"remov", "remove"},
        // Nor installs a removal.
        {"instal", "install"}, {"isntall", "install"}, {"ninstall", "install"},
        {"updte", "update"}, {"bogus", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The sandbox is left without packages or fakes, since an unknown verb is to be refused
        // without any of them.
        Sandbox box;
        const RunResult r = kestrine(box, {c.typed, "@tavrin/agent"});
        EXPECT_EQ(r.exit_status, 2);
        const std::string hint = c.offered ? std::string(" (did you mean '") + c.offered + "'?)" : "";
        // All of standard error is compared, so a case with no offer also proves that nothing like
        // "did you mean" is printed.
        EXPECT_EQ(r.err, "kestrine: unknown command '" + std::string(c.typed) + "'" + hint +
                             "\nRun 'kestrine --help' for the commands.\n");
    }
}

/// Runs kestrine under a pseudo-terminal (util-linux script), so that both
/// of its output streams are a terminal.
RunResult kestrine_on_terminal(Sandbox& box, const std::string& args, const std::string& before = "") {
    // With -q script adds no banner, with -e it ends with the command's own status, and with -c it
    // runs the text through a shell, so args must be quoted by the caller where needed. The
    // typescript goes to /dev/null. A terminal is a single stream, so standard output and standard
    // error both arrive in r.out, and r.err says nothing about the command. The text in before
    // goes directly in front of the command, for a variable setting or a stty call.
    RunOptions options;
    options.command = {"/usr/bin/script", "-qec", before + std::string(KESTRINE_CLI) + " " + args, "/dev/null"};
    return box.run("", options);
}

TEST(Cli, AfterAFirstCtrlCTheSpinnerSaysTheRunIsLetFinish) {
    Sandbox box;
    prepare(box);
    const std::string started = (box.base() / "started").string();
    // The file tells the test that bun is running. The 1.2 seconds after it are the time in which
    // the signal has to arrive and the spinner has to show its changed text.
    box.add_fake("bun", "touch '" + started + "'\nsleep 1.2\nprintf '{\"dependencies\":{\"@tavrin/agent\":\"^2.0.0\"}}' > package.json");
    RunOptions options;
    // The loop waits for the file up to 100 times 0.05 seconds, about 5 seconds, so the signal
    // cannot come before the run has begun. After another 0.2 seconds the SIGINT goes to the
    // command's pid alone, not to its group, so about a second of the fake's sleep is left for the
    // spinner to say so.
    options.command = {"/usr/bin/script", "-qec",
                       std::string(KESTRINE_CLI) + " install @tavrin/agent@2.0.0 & p=$!; "
                       "for i in $(seq 100); do [ -e '" + started + "' ] && break; sleep 0.05; done; "
                       "sleep 0.2; kill -INT $p; wait $p",
                       "/dev/null"};
    RunResult r = box.run("", options);
    EXPECT_NE(r.out.find("(letting it finish; Ctrl-C again ends it)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the running operation was let finish"), std::string::npos) << r.out;
}

TEST(Cli, ColourReachesTheServicesLogLines) {
    struct Case {
        const char* colour;
        bool escapes;
    };
    for (const Case& c : {Case{"never", false}, Case{"always", true}}) {
        SCOPED_TRACE(c.colour);
        Sandbox box;
        prepare(box);
        // An empty NO_COLOR counts as not set, so what decides here is the --color option alone.
        box.set_env("NO_COLOR", "");
        // KESTRINE_LOG=info makes the service log the request, and its log lines reach the same
        // terminal as the command's output.
        RunResult r = kestrine_on_terminal(box, std::string("--color=") + c.colour + " list", "KESTRINE_LOG=info ");
        const std::size_t at = r.out.find("Handling request");
        ASSERT_NE(at, std::string::npos) << r.out;
        // The one log line is cut out because the table around it has escapes of its own when the
        // colour is on. If the log line is the first, rfind gives npos, and npos + 1 wraps to 0,
        // the start of the text.
        const std::size_t start = r.out.rfind('\n', at) + 1;
        const std::string log_line = r.out.substr(start, r.out.find('\n', at) - start);
        EXPECT_EQ(log_line.find("\x1b[") != std::string::npos, c.escapes) << log_line;
    }
}

// One sandbox serves all the runs here, in order: the first install moves the package to 2.0.0,
// and the last one counts on finding it there.
TEST(Cli, SpinnerAndColourOnATerminalOnly) {
    Sandbox box;
    prepare(box);
    // The pause of 0.6 seconds gives the spinner time to be drawn. Both the declared range and the
    // manifest are written, so the install can be confirmed as 2.0.0.
    box.add_fake("bun", "sleep 0.6\nprintf '{\"dependencies\":{\"@tavrin/agent\":\"^2.0.0\"}}' > package.json\nprintf '{\"name\":\"@tavrin/agent\",\"version\":\"2.0.0\"}' > node_modules/@tavrin/agent/package.json");
    box.set_env("NO_COLOR", "");
    RunResult terminal = kestrine_on_terminal(box, "install @tavrin/agent@2.0.0");
    EXPECT_EQ(terminal.exit_status, 0) << terminal.err;
    // The text stops after "0." because the tenths of a second vary from run to run, while the
    // first frame is sure to show less than a second.
    EXPECT_NE(terminal.out.find("\r⠋ install @tavrin/agent@2.0.0 0."), std::string::npos) << terminal.out;
    // A carriage return and "erase to the end of the line" remove the spinner, so that the result
    // line does not start behind its remains.
    EXPECT_NE(terminal.out.find("\r\x1b[K"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("\x1b[32m✓\x1b[0m Installed @tavrin/agent 2.0.0 (was 1.4.2)"), std::string::npos)
        << terminal.out;

    RunResult table = kestrine_on_terminal(box, "list");
    EXPECT_NE(table.out.find("\x1b[1mPACKAGE\x1b[0m"), std::string::npos) << table.out;

    // A NO_COLOR that is not empty turns colour off on a terminal as well; no escape at all may be
    // left in the table.
    box.set_env("NO_COLOR", "1");
    RunResult no_colour = kestrine_on_terminal(box, "list");
    EXPECT_EQ(no_colour.out.find('\x1b'), std::string::npos) << no_colour.out;

    box.set_env("NO_COLOR", "");
    RunResult piped = kestrine(box, {"install", "@tavrin/agent@2.0.0"});
    // The same install again changes nothing, and says so.
    EXPECT_EQ(piped.out, "✓ @tavrin/agent is already at 2.0.0\n");
    // Without a terminal the spinner is not drawn, so nothing of it may end up in a script's log
    // of standard error.
    EXPECT_EQ(piped.err, "");
}

TEST(Cli, UntrustedTextIsNeverPrintedRaw) {
    // A manifest version that sets the clipboard, a directory name holding
    // an escape, a package-manager message that erases lines and forges a
    // row, and advisories with a one-character CSI and a bidi override.
    Sandbox box;
    prepare(box);
    // This text passes through a version field, so it tests a value that is normally trusted to be
    // short and plain. The base64 part has no control character in it and should survive, which
    // makes it a marker to look for later.
    const std::string clipboard = "1.0.0\u001b]52;c;ZXZpbA==\u0007";
    box.write_file("node_modules/@tavrin/agent/package.json", nlohmann::json({{"version", clipboard}}).dump());
    box.write_file("node_modules/@tavrin/ev\x1b[2Jil/package.json", R"({"version":"1.0.0"})");
    box.write_file("node_modules/@tavrin/ev\x1b[2Jil/dist/index.js", "x");
    box.add_fake("systemctl", "printf 'ActiveState=active\\nSubState=running\\x1b]0;owned\\x07\\nMainPID=1\\n'");
    // The raw strings are interrupted to put in bytes that they cannot express as escapes: C2 9B
    // is U+009B, the one-character CSI, and E2 80 AE is U+202E, the right-to-left override. In the
    // bytes sent to the command they are real characters, not JSON escapes.
    const std::string advisory =
        R"({"kestrine-dep":[{"id":1,"url":"https://x/1)" "\xC2\x9B" R"(2J","title":"Pollution )" "\xE2\x80\xAE" R"(txt.exe","severity":"high"}]})";
    // The fake fails whatever it is asked, so the commands in the loop leave the planted version
    // in place and may run in one sandbox. Its error text has a line break before "@tavrin/fake",
    // which would look like a row of its own if the message were printed as it came.
    box.add_fake("bun", "if [ \"$1\" = audit ]; then printf '%s' '" + advisory +
                            "'; exit 1; fi\nprintf 'error: bad\\033[2K\\r\\033[1A\\n@tavrin/fake  6.6.6  fake\\n' >&2; exit 1");
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"info"}, {"sizes"}, {"health"}, {"verify", "@tavrin/agent"}, {"install", "@tavrin/agent"}, {"audit"},
        {"update", "--all"}};
    for (const auto& args : commands) {
        for (const bool json : {false, true}) {
            std::vector<std::string> full = args;
            if (json) full.insert(full.begin(), "--json");
            RunResult r = kestrine(box, full);
            // Both streams are checked together, because a planted text may come out in a table,
            // in a message or in a hint.
            const std::string all = r.out + r.err;
            EXPECT_EQ(all.find('\x1b'), std::string::npos) << args[0] << " " << json << ": " << all;
            EXPECT_EQ(all.find('\x07'), std::string::npos) << args[0];
            EXPECT_EQ(all.find("\xC2\x9B"), std::string::npos) << args[0];
            EXPECT_EQ(all.find("\xE2\x80\xAE"), std::string::npos) << args[0];
            // The name may appear inside a longer line, but not at the start of one, where it
            // would pass for a row of the table.
            EXPECT_EQ(all.find("\n@tavrin/fake"), std::string::npos) << args[0] << ": a forged row";
            // With status 3 there may be no result to print, so standard output is parsed only for
            // the other statuses.
            if (json && r.exit_status != 3) {
                // Still valid JSON, with the same values.
                const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
                EXPECT_FALSE(parsed.is_discarded()) << r.out;
                // Escaping in JSON must not lose the value: after parsing, the marker in the
                // version is still there, and the audit title holds the real U+202E again,
                // although the bytes printed did not.
                if (args[0] == "list") EXPECT_NE(parsed.dump().find("ZXZpbA=="), std::string::npos);
                if (args[0] == "audit") EXPECT_EQ(parsed[0]["vulnerability"], "Pollution \u202Etxt.exe");
            }
        }
    }
    RunResult list = kestrine(box, {"list"});
    EXPECT_NE(list.out.find("1.0.0\\x1b]52;c;ZXZpbA==\\x07"), std::string::npos) << list.out;
    RunResult audit = kestrine(box, {"audit"});
    EXPECT_NE(audit.out.find("Pollution \\u{202e}txt.exe"), std::string::npos) << audit.out;
    EXPECT_NE(audit.out.find("https://x/1\\u{9b}2J"), std::string::npos) << audit.out;
}

TEST(Cli, TheServiceAnswersHelpAndVersionWithoutReadingItsInput) {
    Sandbox box;
    for (const std::string flag : {"--help", "--version"}) {
        RunOptions options;
        // Its input is a FIFO that never ends: a service that read it would
        // wait until the timeout (status 124).
        const std::string fifo = (box.base() / "in.fifo").string();
        // The shell opens the FIFO for reading and writing, which does not block for lack of a
        // writer, and its own open descriptor keeps the end of input from ever coming. The rm is
        // there because the loop makes the same FIFO twice and mkfifo fails on a name that exists.
        // The service is run directly here, as "$0", not through the kestrine command.
        options.command = {"/bin/sh", "-c",
                           "rm -f '" + fifo + "'; mkfifo '" + fifo + "'; exec 3<>'" + fifo + "'; timeout 10 \"$0\" " + flag +
                               " <&3; echo status=$?",
                           KESTRINE_BINARY};
        RunResult r = box.run("", options);
        // Only the start of the version is compared, so any 1.x release passes.
        EXPECT_NE(r.out.find(flag == "--help" ? "Usage: kestrine-core" : "kestrine-core 1."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
    }
}

TEST(Cli, UpdateAllNamesItsRowsAndWhatFailed) {
    Sandbox box;
    prepare(box);
    // This package is unpacked but not declared in package.json, and it still counts: the summary
    // says 1 of 2.
    box.write_file("node_modules/@tavrin/broken/package.json", R"({"version":"0.1.0"})");
    // The fake fails for that one name and does nothing, with success, for others. The agent's row
    // therefore gets its check mark without any change, and one failure is enough for status 1
    // while the other row is still shown.
    box.add_fake("bun", R"(case "$2" in @tavrin/broken) echo 'error: 404' >&2; exit 1;; esac)");
    RunResult r = kestrine(box, {"update", "--all"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("✗  @tavrin/broken"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✓  @tavrin/agent"), std::string::npos) << r.out;
    // The summary on standard error names what failed, so it can be understood when the table went
    // elsewhere.
    EXPECT_EQ(r.err, "update --all: 1 of 2 packages not updated: @tavrin/broken\n");
}

TEST(Cli, TerminalsOfEveryKind) {
    Sandbox box;
    prepare(box);
    // The version is 50 characters long, so it cannot fit on a line of 40 columns and has to be
    // wrapped.
    box.write_file("node_modules/@tavrin/agent/package.json",
                   R"({"version":"1.4.2-a-very-long-prerelease-tag-that-does-not-fit"})");
    box.write_file("node_modules/@tavrin/代理/package.json", R"({"version":"1.0.0"})");

    // 40 columns: every line fits, and the version, which is never cut, is
    // there whole (the record printed as a block, the value wrapped).
    RunResult narrow = kestrine_on_terminal(box, "list", "stty cols 40; ");
    // Collects the visible characters of all lines without their spaces, so that a value wrapped
    // over several lines, with indentation, becomes one piece again and can be searched for.
    std::string squeezed;
    std::istringstream lines(narrow.out);
    for (std::string line; std::getline(lines, line);) {
        // The pseudo-terminal turns each newline into a carriage return and a newline; the one
        // left over at the end of the line is not text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string plain;
        for (std::size_t k = 0; k < line.size(); ++k) {
            // Skips a colour sequence, from ESC up to its final "m"; the loop's own ++k then steps
            // over the "m". A sequence that ends in another letter would take text with it up to
            // the next "m", so this suits output that has colours and no other escapes.
            if (line[k] == '\x1b') {
                while (k < line.size() && line[k] != 'm') ++k;
                continue;
            }
            plain.push_back(line[k]);
        }
        std::size_t columns = 0;
        for (std::size_t k = 0; k < plain.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(plain[k]);
            // Continuation bytes of UTF-8 have the form 10xxxxxx and add no column, so each
            // character is counted once, at its first byte.
            if ((c & 0xC0) == 0x80) continue;
            // First bytes E3 to E9 cover U+3000 to U+9FFF. 代 is U+4EE3 and starts with E4, so it
            // counts as two columns; the ellipsis starts with E2 and counts as one.
            columns += c >= 0xE3 && c <= 0xE9 ? 2 : 1;  // the CJK block here is wide
        }
        EXPECT_LE(columns, 40u) << line;
        for (const char ch : plain) {
            if (ch != ' ') squeezed.push_back(ch);
        }
    }
    EXPECT_NE(squeezed.find("1.4.2-a-very-long-prerelease-tag-that-does-not-fit"), std::string::npos) << narrow.out;
    // An ellipsis would mean that some cell was shortened to make it fit.
    EXPECT_EQ(squeezed.find("…"), std::string::npos) << narrow.out;

    // Aligned by display width: the wide name takes four columns, one less
    // than "agent".
    RunResult piped = kestrine(box, {"list"});
    // Both versions start after 15 columns: 8 for "@tavrin/", then 4 for the name and 3 spaces, or
    // 5 for "agent" and 2 spaces.
    EXPECT_NE(piped.out.find("@tavrin/代理   1.0.0"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("@tavrin/agent  1.4.2-a-very"), std::string::npos) << piped.out;

    // A character set other than UTF-8: ASCII marks.
    box.set_env("LANG", "C");
    RunResult ascii = kestrine(box, {"rollback", "@tavrin/agent"});
    // The start and the end of the line are checked apart, because the long previous version
    // stands between them. Both the mark and the arrow have an ASCII form: "ok" for the check mark
    // and "->" for the arrow.
    EXPECT_EQ(ascii.out.rfind("ok Rolled back @tavrin/agent: ", 0), 0u) << ascii.out;
    EXPECT_NE(ascii.out.find(" -> 1.0.0"), std::string::npos) << ascii.out;
    box.set_env("LANG", "C.UTF-8");

    // TERM=dumb: no colour and no spinner, even on a terminal; --color
    // decides when given.
    box.set_env("TERM", "dumb");
    // With NO_COLOR empty, TERM is the one setting left that can turn the colour off.
    box.set_env("NO_COLOR", "");
    RunResult dumb = kestrine_on_terminal(box, "install @tavrin/agent@2.0.0");
    EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos) << dumb.out;
    RunResult forced = kestrine_on_terminal(box, "--color=always list");
    EXPECT_NE(forced.out.find("\x1b[1mPACKAGE"), std::string::npos) << forced.out;
    // Back to a terminal that can show colour, so that the absence of escapes is due to --color
    // never and not to TERM.
    box.set_env("TERM", "xterm");
    RunResult never = kestrine_on_terminal(box, "--color never list");
    EXPECT_EQ(never.out.find('\x1b'), std::string::npos) << never.out;
}

TEST(Cli, TheSpinnerSaysWhoHoldsTheLock) {
    Sandbox box;
    prepare(box);
    box.set_env("NO_COLOR", "");
    RunOptions options;
    // A background flock holds the lock on the directory for 1.5 seconds, and the 0.3 seconds of
    // sleep let it take the lock before the command starts. The install then waits about a second,
    // long enough for the spinner to say why, and goes on once the lock is free, hence the status
    // 0 below.
    options.prelude = "mkdir -m 0700 /opt/kestrine/.kestrine-lock\nflock /opt/kestrine/.kestrine-lock sleep 1.5 &\nsleep 0.3";
    options.command = {"/usr/bin/script", "-qec", std::string(KESTRINE_CLI) + " install @tavrin/agent@2.0.0", "/dev/null"};
    RunResult r = box.run("", options);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("waiting for another package-manager run (holder pid "), std::string::npos) << r.out;
    // The holder is named by its program too; the second parenthesis closes the one opened before
    // "holder pid". The pid differs in each run, so the text is checked in two parts around it.
    EXPECT_NE(r.out.find("(flock))"), std::string::npos) << r.out;
}

/// Runs `script` in bash in the user's home, with the shipped completion
/// sourced and "$0" naming kestrine.
RunResult in_bash_with_completion(Sandbox& box, const std::string& script) {
    RunOptions options;
    const std::string completion = std::string(KESTRINE_SOURCE_DIR) + "/packaging/bash-completion/kestrine";
    // The word after the script becomes "$0", so the tests can write the command's path in
    // COMP_WORDS without quoting it again. The change to the home directory gives a script that
    // makes or lists files a known place to do so.
    options.command = {"/bin/bash", "-c", "cd \"$HOME\"; source '" + completion + "'; " + script, KESTRINE_CLI};
    return box.run("", options);
}

TEST(Cli, BashCompletesInstalledPackageNames) {
    Sandbox box;
    prepare(box);
    box.write_file("node_modules/@tavrin/helper/package.json", R"({"version":"0.1.0"})");
    // The completion function is called directly, with the variables that bash would set. In the
    // second call COMP_CWORD is still 2 and the word is empty, so both installed packages are
    // offered. They are sorted because the order of the candidates does not matter; tr leaves a
    // space at the end in place of the last newline.
    RunResult r = in_bash_with_completion(box, "COMP_WORDS=(\"$0\" verify @tavrin/a); COMP_CWORD=2; _kestrine; "
                                               "echo \"${COMPREPLY[*]}\"; COMP_WORDS=(\"$0\" rollback ''); _kestrine; "
                                               "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '");
    EXPECT_EQ(r.out, "@tavrin/agent\n@tavrin/agent @tavrin/helper ") << r.err;
}

TEST(Cli, BashCompletesOptionValuesWrittenWithAnEqualsSign) {
    // bash splits "--color=al" into "--color", "=" and "al".
    struct Case {
        const char* words;  ///< COMP_WORDS after "$0"; the last is the word completed
        const char* offered;  ///< sorted
    };
    // The cases keep pointers into this string, so it has to be declared before them and live as
    // long. The words are in the order that sort gives. Options that belong to one verb, such as
    // --fail-on, are not in it.
    const std::string every_verb_and_option =
        "--any-scope --color --help --json --service --version audit health info install list outdated remove rollback "
        "sizes uninstall update verify";
    // After "=" alone all the values are offered, and with "al" only always. The value must not be
    // taken for the verb: after "--color = always" the next word may still be any verb or option,
    // and after "--color = never uninstall" it is a package name.
    const std::vector<Case> cases = {
        {"--color =", "always auto never"},
        {"--color = al", "always"},
        {"--color al", "always"},
        {"audit --fail-on =", "critical high info low moderate"},
        {"audit --fail-on = m", "moderate"},
        {"--color = always ''", every_verb_and_option.c_str()},
        {"--color always ''", every_verb_and_option.c_str()},
        {"--color = never uninstall ''", "@tavrin/agent"},
        {"--json remove @tavrin/a", "@tavrin/agent"},
        {"remove --", "--any-scope --help"},
    };
    Sandbox box;
    prepare(box);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // COMP_CWORD is worked out as the last index, so a case needs nothing but its words. The
        // paste call puts the sorted candidates on one line with single spaces between them.
        const RunResult r = in_bash_with_completion(
            box, std::string("COMP_WORDS=(\"$0\" ") + c.words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestrine; "
                 "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '");
        EXPECT_EQ(r.out, std::string(c.offered) + "\n") << r.err;
    }
}

TEST(Cli, BashCompletionTakesHostileNamesAsLiteralText) {
    // Directory names a dependency can plant in the scope; none of them may
    // run anything when Tab is pressed, and each completes as itself.
    const std::vector<std::string> names = {"$(touch pwned-1)", "`touch pwned-2`", "x;touch pwned-3", "a b", "*",
                                            "${HOME}", "q'uote", "tab\there"};
    Sandbox box;
    prepare(box);
    // The manifests are empty objects, so these entries have neither a name nor a version in them;
    // what is offered comes from the directory's name.
    for (const std::string& name : names) box.write_file("node_modules/@tavrin/" + name + "/package.json", "{}");
    // Each candidate is read back the way bash puts it on the command line.
    RunResult r = in_bash_with_completion(box, "COMP_WORDS=(\"$0\" install @tavrin/); COMP_CWORD=2; _kestrine; "
                                               "for c in \"${COMPREPLY[@]}\"; do eval \"w=$c\"; printf '%s\\n' \"$w\"; done; "
                                               "ls | grep pwned");
    // The lines go into a set, since the order of the candidates does not matter. A file whose
    // name has "pwned" in it, made by the completion or by the eval, would be listed by the final
    // ls and end up here as a line that is not expected. A candidate that is not quoted well would
    // come back from eval as different text.
    std::set<std::string> completed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) completed.insert(line);
    std::set<std::string> expected = {"@tavrin/agent"};
    for (const std::string& name : names) {
        // JSON writes a tab as \t; the name completes as what the service said.
        expected.insert("@tavrin/" + (name == "tab\there" ? std::string("tab\\there") : name));
    }
    EXPECT_EQ(completed, expected) << r.err;
}

// The first stop signal lets the package manager finish and the install succeeds; the second ends
// the run at once, with all its processes. The loop runs the same script with one signal and with
// two.
TEST(Cli, StopSignalsLetTheRunFinishOnceAndEndItTwice) {
    for (const int signals : {1, 2}) {
        Sandbox box;
        prepare(box);
        const std::filesystem::path times = box.base() / "times";
        // The sleep runs as a child of the fake, so ending only the fake would leave it behind.
        // The odd length, 1.77, makes it easy to find among the processes afterwards. The "end"
        // line is written only if the fake was allowed to reach it.
        box.add_fake("bun", "echo start >> '" + times.string() + "'\nsleep 1.77 &\nwait\necho end >> '" + times.string() +
                                "'\nprintf '{\"dependencies\":{\"@tavrin/agent\":\"^2.0.0\"}}' > package.json\nprintf '{\"name\":\"@tavrin/agent\",\"version\":\"2.0.0\"}' > node_modules/@tavrin/agent/package.json");
        RunOptions options;
        // The loop waits for the "start" line up to 200 times 0.05 seconds, about 10 seconds, so
        // that the signal meets a run that is under way. The output goes to files, which keeps the
        // command's two streams apart from the status line of the script.
        std::string script = "\"$0\" install @tavrin/agent@2.0.0 > '" + (box.base() / "out").string() + "' 2> '" +
                             (box.base() / "err").string() + "' &\npid=$!\n" +
                             "for i in $(seq 200); do grep -q start '" + times.string() +
                             "' 2>/dev/null && break; sleep 0.05; done\nkill -INT $pid\n";
        // The second signal is a SIGTERM, so the count goes by stop signals of either kind, not by
        // repeated Ctrl-C.
        if (signals == 2) script += "sleep 0.3\nkill -TERM $pid\n";
        script += "wait $pid\necho status=$?\n";
        options.command = {"/bin/sh", "-c", script, KESTRINE_CLI};
        // Looks through the command lines of all processes for a sleep that is left over. Their
        // arguments are separated by NUL bytes, which tr turns into spaces. The pattern is written
        // [s]leep so that it does not match the command line of the grep or of the shell, which
        // hold the pattern itself.
        options.epilogue = "for p in /proc/[0-9]*; do tr '\\0' ' ' 2>/dev/null < $p/cmdline | grep -q -- '[s]leep 1.77' && echo "
                           "$p; done 2>/dev/null";
        RunResult r = box.run("", options);
        const std::string out = read_file(box.base() / "out"), err = read_file(box.base() / "err");
        EXPECT_EQ(r.epilogue, "") << signals << ": nothing of the run is left";
        if (signals == 1) {
            EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out << err;
            EXPECT_EQ(out, "✓ Installed @tavrin/agent 2.0.0 (was 1.4.2)\n");
            EXPECT_NE(err.find("kestrine: interrupted; the running operation was let finish"), std::string::npos) << err;
            EXPECT_EQ(read_file(times), "start\nend\n");
        } else {
            // The status after a forced end is only required not to be 0, while the message must
            // say "was ended" and not "was let finish".
            EXPECT_EQ(r.out.find("status=0"), std::string::npos) << r.out << err;
            EXPECT_NE(err.find("kestrine: interrupted; the running operation was ended"), std::string::npos) << err;
            EXPECT_EQ(read_file(times), "start\n");
        }
    }
}

/// @tavrin/agent 1.4.2 (latest 2.0.0) and @tavrin/helper 1.0.0 (latest
/// 1.0.0) installed; `bun info` of anything else fails as for a package the
/// registry does not have.
void prepare_outdated(Sandbox& box) {
    // The helper is declared at exactly the version that is the latest, and the agent at a range
    // below it, so one row is up to date and one is not.
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.2","@tavrin/helper":"1.0.0"}})");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.4.2"})");
    box.write_file("node_modules/@tavrin/helper/package.json", R"({"name":"@tavrin/helper","version":"1.0.0"})");
    // The message for an unknown name begins with an empty line, as the leading \n shows, and the
    // table is to quote the first line that says something: "404 Not Found: ...".
    box.add_fake("bun", R"([ "$1" = info ] || exit 9
case "$2" in
  @tavrin/agent) printf '{"versions":["1.4.2","2.0.0"],"dist-tags":{"latest":"2.0.0"}}';;
  @tavrin/helper) printf '{"versions":["1.0.0"],"dist-tags":{"latest":"1.0.0"}}';;
  *) printf '\n404 Not Found: http://r/%s\n' "$2" >&2; exit 1;;
esac)");
}

// One package behind the latest is enough for status 1, and the message names it. A name the
// registry does not know keeps its row, with "-" for the versions and an added ERROR column, and
// is reported in different words.
TEST(Cli, OutdatedTablesAndExitStatus) {
    const struct {
        std::vector<std::string> args;
        const char* out;
        const char* err;
        int status;
    } cases[] = {
        {{"outdated"},
         "PACKAGE         INSTALLED  LATEST\n@tavrin/agent   1.4.2      2.0.0\n@tavrin/helper  1.0.0      1.0.0\n",
         "outdated: a newer version is available for @tavrin/agent\n", 1},
        {{"outdated", "@tavrin/helper"}, "PACKAGE         INSTALLED  LATEST\n@tavrin/helper  1.0.0      1.0.0\n", "", 0},
        {{"outdated", "@tavrin/gone"},
         "PACKAGE       INSTALLED  LATEST  ERROR\n"
         "@tavrin/gone  -          -       bun info exited with status 1: 404 Not Found: http://r/@tavrin/gone\n",
         "outdated: the registry could not tell about @tavrin/gone\n", 1},
        {{"--json", "outdated", "@tavrin/helper"},
         R"([{"declared":"1.0.0","error":null,"error_kind":null,"installed":"1.0.0","latest":"1.0.0","outdated":false,)"
         R"("packageName":"@tavrin/helper","wanted":null}])"
         "\n",
         "", 0},
    };
    for (const auto& c : cases) {
        Sandbox box;
        prepare_outdated(box);
        RunResult r = kestrine(box, c.args);
        if (c.args[0] == "--json") {
            // The newline at the end of the expected text has no effect, since both sides are
            // parsed first. Output that is not JSON becomes a discarded value and fails here
            // without an exception, so the cases after it still run.
            EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false), nlohmann::json::parse(c.out)) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << c.args.back();
        }
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.exit_status, c.status) << c.args.back();
    }
}

}  // namespace
}  // namespace kestrine::testing
