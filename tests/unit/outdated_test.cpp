// The read-only questions a caller asks before a change: what the registry
// offers (outdated) and what a rollback would go to (rollbackTarget).
#include "service/answers.h"
#include "ops/outdated.h"
#include "ops/listing.h"
#include "store/backup.h"
#include "ops/rollback.h"
#include "root/root_files.h"
#include "scripted_runner.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace kestrine::testing {
namespace {

// The shape `bun info NAME --json` prints: the latest version's manifest with
// the package's versions and tags beside it.
const std::string kInfo = R"({"name":"@tavrin/agent","version":"2.0.0","dist":{"tarball":"http://r/agent-2.0.0.tgz"},)"
                          R"("versions":["1.0.0","1.1.0","2.0.0","3.0.0-beta.1"],)"
                          R"("dist-tags":{"latest":"2.0.0","next":"3.0.0-beta.1"}})";

// The outcome of a child ended by signal 15, SIGTERM, after its time ran out. The flag is what
// sets it apart from a child that some other signal ended.
ProcessOutcome timed_out() {
    ProcessOutcome o;
    o.kind = ProcessOutcome::Kind::Signaled;
    o.code = 15;
    o.timed_out = true;
    return o;
}

// A lookup that fails leaves latest null and outdated false, so an unreachable registry never
// looks like an available update. A lookup that succeeds while the requested version is missing or
// is a range still reports latest and outdated; only wanted stays null, beside the error. The tag
// next is resolved through dist-tags to 3.0.0-beta.1.
TEST(Outdated, OnePackageAndTheVersionAskedAbout) {
    const struct {
        const char* what;
        // Without a value the question is only about the latest version, and wanted stays null
        // with no error.
        std::optional<std::string> version;
        ProcessOutcome info;
        // The whole row as JSON, with its keys in alphabetical order because nlohmann::json sorts
        // them; a member added to the row shows up here.
        const char* row;
    } cases[] = {
        {"behind the latest", std::nullopt, exited(0, "", kInfo),
         R"({"declared":"^1.0.0","error":null,"error_kind":null,"installed":"1.0.0","latest":"2.0.0","outdated":true,)"
         R"("packageName":"@tavrin/agent","wanted":null})"},
        {"an exact version the registry has", "1.1.0", exited(0, "", kInfo),
         R"({"declared":"^1.0.0","error":null,"error_kind":null,"installed":"1.0.0","latest":"2.0.0","outdated":true,)"
         R"("packageName":"@tavrin/agent","wanted":"1.1.0"})"},
        {"a tag", "next", exited(0, "", kInfo),
         R"({"declared":"^1.0.0","error":null,"error_kind":null,"installed":"1.0.0","latest":"2.0.0","outdated":true,)"
         R"("packageName":"@tavrin/agent","wanted":"3.0.0-beta.1"})"},
        {"a version the registry lacks", "9.9.9", exited(0, "", kInfo),
         R"({"declared":"^1.0.0","error":"No version 9.9.9 of @tavrin/agent in the registry","error_kind":"not_found",)"
         R"("installed":"1.0.0","latest":"2.0.0","outdated":true,"packageName":"@tavrin/agent","wanted":null})"},
        {"a range is not one version", "^1.0.0", exited(0, "", kInfo),
         R"({"declared":"^1.0.0","error":"Not an exact version or a tag: ^1.0.0","error_kind":"invalid",)"
         R"("installed":"1.0.0","latest":"2.0.0","outdated":true,"packageName":"@tavrin/agent","wanted":null})"},
        {"no such package", std::nullopt,
         exited(1, "\n404 Not Found: http://r/@tavrin%2fagent\n\n - '@tavrin/agent@latest' does not exist in this registry\n"),
         R"({"declared":"^1.0.0","error":"bun info exited with status 1: 404 Not Found: http://r/@tavrin%2fagent",)"
         R"("error_kind":"not_found","installed":"1.0.0","latest":null,"outdated":false,"packageName":"@tavrin/agent","wanted":null})"},
        {"the registry refuses connections", std::nullopt, exited(1, "ConnectionRefused: view request failed to send\n"),
         R"({"declared":"^1.0.0","error":"bun info exited with status 1: ConnectionRefused: view request failed to send",)"
         R"("error_kind":"network","installed":"1.0.0","latest":null,"outdated":false,"packageName":"@tavrin/agent","wanted":null})"},
        {"the registry never answers", std::nullopt, timed_out(),
         R"({"declared":"^1.0.0","error":"bun info got no answer from the registry within 30 s","error_kind":"network",)"
         R"("installed":"1.0.0","latest":null,"outdated":false,"packageName":"@tavrin/agent","wanted":null})"},
        {"something that is not metadata", std::nullopt, exited(0, "", "[1,2]"),
         R"({"declared":"^1.0.0","error":"bun info printed no package metadata","error_kind":"failed",)"
         R"("installed":"1.0.0","latest":null,"outdated":false,"packageName":"@tavrin/agent","wanted":null})"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})");
        root.write("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
        ScriptedRunner runner;
        // Stays empty if the lookup never runs, which the check after the call tells apart from a
        // command with the wrong arguments.
        std::optional<ChildCommand> asked;
        // The handler holds references to this iteration's locals, which is sound because the
        // runner lives no longer than they do.
        runner.on("bun", "info", [&](const ChildCommand& command) {
            asked = command;
            return c.info;
        });
        const auto rows = check_outdated(root.context(runner), "@tavrin/agent", c.version);
        // The next line reads rows[0], so a wrong count has to end the test here.
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(nlohmann::json(rows[0]).dump(), c.row) << c.what;
        ASSERT_TRUE(asked) << c.what;
        // The arguments are the same in every case: the requested version is not passed to bun but
        // looked up in the versions and tags that the answer lists.
        EXPECT_EQ(asked->args, (std::vector<std::string>{"info", "@tavrin/agent", "--json"})) << c.what;
        EXPECT_EQ(asked->cwd, root.path().string()) << c.what;  // where bunfig.toml names the registry
        // Without a limit, a registry that accepts the connection and stays silent would hold up
        // the caller for good.
        EXPECT_TRUE(asked->time_limit) << c.what;
    }
}

TEST(Outdated, EveryListedPackageAndNothingForARefusedName) {
    TempRoot root;
    root.write("package.json", R"({"dependencies":{"@tavrin/agent":"2.0.0","@tavrin/helper":"^1.0.0"}})");
    root.write("node_modules/@tavrin/agent/package.json", R"({"version":"2.0.0"})");
    root.write("node_modules/@tavrin/helper/package.json", R"({"version":"1.0.0"})");
    ScriptedRunner runner;
    runner.on("bun", "info", [](const ChildCommand& command) {
        // args[0] is the subcommand and args[1] the package name, so each package gets its own
        // metadata.
        if (command.args[1] == "@tavrin/agent") return exited(0, "", kInfo);
        return exited(0, "", R"({"versions":["1.0.0"],"dist-tags":{"latest":"1.0.0"}})");
    });
    auto rows = check_outdated(root.context(runner), std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    // The rows follow the listing, and the order of directory entries is not fixed; sorting by
    // name puts agent at 0 and helper at 1.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.package_name < b.package_name; });
    EXPECT_EQ(rows[0].latest, "2.0.0");
    EXPECT_FALSE(rows[0].outdated);
    // A range such as ^1.0.0 is reported as declared but does not decide outdated: the installed
    // 1.0.0 equals the latest, so the package is up to date.
    EXPECT_EQ(rows[1].declared, "^1.0.0");
    EXPECT_FALSE(rows[1].outdated);

    // Forgets the lookups made above, so that the final check speaks only for the refused name.
    runner.calls.clear();
    // The name contains path steps and must be turned down before any child is started; the caller
    // still gets a row that says why.
    const auto refused = check_outdated(root.context(runner), "../../etc", std::nullopt);
    EXPECT_EQ(nlohmann::json(refused[0])["error_kind"], "invalid");
    EXPECT_TRUE(runner.calls.empty());
}

// Answers a batch of lookups as a concurrent runner may run them: the last
// asked first, one running out of time, one never started for a stop.
class BatchRunner final : public ChildRunner {
public:
    // Must be set before the runner is used, because calling an empty std::function throws.
    std::function<ProcessOutcome(const ChildCommand&)> answer;
    // The concurrency the caller asked for. It stays 0 unless run_all is called, so a value above
    // 1 also proves that the lookups went out as a batch.
    std::size_t at_once = 0;

    ProcessOutcome run(const ChildCommand& command) override { return answer(command); }
    std::vector<ProcessOutcome> run_all(const std::vector<ChildCommand>& commands, std::size_t n) override {
        at_once = n;
        // Sized up front so that each outcome can be stored at the index of its command, whatever
        // the order in which they are answered.
        std::vector<ProcessOutcome> outcomes(commands.size());
        // The test comes before the decrement, so three commands are answered as 2, 1, 0 and an
        // empty batch runs nothing, without the unsigned index wrapping inside the loop.
        for (std::size_t k = commands.size(); k-- > 0;) outcomes[k] = answer(commands[k]);
        return outcomes;
    }
};

TEST(Outdated, LookupsAskedTogetherAnswerTheirOwnRowsInListingOrder) {
    TempRoot root;
    const std::map<std::string, ProcessOutcome> answers = {
        {"@tavrin/agent", exited(0, "", R"({"versions":["1.0.0","2.0.0"],"dist-tags":{"latest":"2.0.0"}})")},
        {"@tavrin/helper", timed_out()},
        {"@tavrin/probe", exited(0, "", R"({"versions":["1.0.0"],"dist-tags":{"latest":"1.0.0"}})")},
        {"@tavrin/shell", exited(1, "\n404 Not Found: http://r/@tavrin%2fshell\n")},
        {"@tavrin/watch", [] {
             // Built in a lambda called on the spot, as the outcome needs two fields set. The
             // error text ends up in the row behind "Not asked: ", and the stopped flag gives the
             // kind "stopped" instead of a failed lookup.
             ProcessOutcome o;
             o.error = "the service is stopping";
             o.stopped = true;
             return o;
         }()},
    };
    // No package.json is written to the root, so declared is null in every row below.
    for (const auto& [name, _] : answers) root.write("node_modules/" + name + "/package.json", R"({"version":"1.0.0"})");
    BatchRunner runner;
    // at throws for a name outside the map, so an unexpected lookup fails the test and does not
    // pass as an empty outcome.
    runner.answer = [&](const ChildCommand& command) { return answers.at(command.args.at(1)); };
    const auto rows = check_outdated(root.context(runner), std::nullopt, std::nullopt);
    EXPECT_GT(runner.at_once, 1u);
    // The root has not changed since the check, so a second listing gives the order that the rows
    // must follow.
    const auto listed = list_packages(root.context());
    ASSERT_EQ(rows.size(), listed.size());
    std::map<std::string, std::string> by_name;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(rows[k].package_name, listed[k].name);
        nlohmann::json row = rows[k];
        by_name[rows[k].package_name] = row.dump();
    }
    // Every outcome must land in the row of its own package although the last was answered first,
    // and a timeout, a 404 or a stop in one lookup must leave the other rows untouched.
    const std::map<std::string, std::string> expected = {
        {"@tavrin/agent", R"({"declared":null,"error":null,"error_kind":null,"installed":"1.0.0","latest":"2.0.0","outdated":true,)"
                          R"("packageName":"@tavrin/agent","wanted":null})"},
        {"@tavrin/helper", R"({"declared":null,"error":"bun info got no answer from the registry within 30 s","error_kind":"network",)"
                           R"("installed":"1.0.0","latest":null,"outdated":false,"packageName":"@tavrin/helper","wanted":null})"},
        {"@tavrin/probe", R"({"declared":null,"error":null,"error_kind":null,"installed":"1.0.0","latest":"1.0.0","outdated":false,)"
                          R"("packageName":"@tavrin/probe","wanted":null})"},
        {"@tavrin/shell", R"({"declared":null,"error":"bun info exited with status 1: 404 Not Found: http://r/@tavrin%2fshell",)"
                          R"("error_kind":"not_found","installed":"1.0.0","latest":null,"outdated":false,"packageName":"@tavrin/shell","wanted":null})"},
        {"@tavrin/watch", R"({"declared":null,"error":"Not asked: the service is stopping","error_kind":"stopped","installed":"1.0.0",)"
                          R"("latest":null,"outdated":false,"packageName":"@tavrin/watch","wanted":null})"},
    };
    EXPECT_EQ(by_name, expected);
}

// Nothing but files is read: declared comes from the root manifest, installed from the package's
// own manifest and version from the backup record. No resolution is kept here, so declared_after
// is the recorded version itself, 1.0.0, and without a usable record both are null.
TEST(RollbackTarget, WhatARollbackWouldGoTo) {
    const struct {
        const char* what;
        const char* name;
        // The text of the record, or std::nullopt for no file at all.
        std::optional<std::string> record;
        const char* answer;
    } cases[] = {
        {"a recorded version", "@tavrin/agent", R"({"package":"@tavrin/agent","version":"1.0.0"})",
         R"({"declared":"^2.0.0","declared_after":"1.0.0","installed":"2.0.0","packageName":"@tavrin/agent","version":"1.0.0"})"},
        {"nothing recorded", "@tavrin/agent", std::nullopt,
         R"({"declared":"^2.0.0","declared_after":null,"installed":"2.0.0","packageName":"@tavrin/agent","version":null})"},
        {"a record of another package under the same file", "tavrin-agent", R"({"package":"@tavrin/agent","version":"1.0.0"})",
         R"({"declared":null,"declared_after":null,"installed":null,"packageName":"tavrin-agent","version":null})"},
        {"a name that is never looked up", "../agent", R"({"package":"../agent","version":"1.0.0"})",
         R"({"declared":null,"declared_after":null,"installed":null,"packageName":"../agent","version":null})"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^2.0.0"}})");
        root.write("node_modules/@tavrin/agent/package.json", R"({"version":"2.0.0"})");
        // Every record goes to this one file. It belongs to @tavrin/agent, so asking for
        // tavrin-agent must not pick it up, and neither must the name with a path step.
        if (c.record) root.write("backups/tavrin-agent.json", *c.record);
        ScriptedRunner runner;
        EXPECT_EQ(nlohmann::json(read_rollback_target(root.context(runner), c.name)).dump(), c.answer) << c.what;
        // Asking must not start a child process, since the answer is meant to be had before
        // anything is changed.
        EXPECT_TRUE(runner.calls.empty()) << c.what;
    }
}

// A rollback from the kept lockfile puts back the manifest of before the
// install, range and all; once the root changed it installs the exact version.
TEST(RollbackTarget, DeclaredAfterFollowsTheKeptLockfileWhileItFits) {
    TempRoot root;
    root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})");
    root.write("bun.lock", "{}");
    // The snapshot has to be taken before the manifest is rewritten below, because it is what
    // carries the range ^1.0.0 into the kept resolution.
    const RootFiles before(root.context());
    // Plays the part of the install: the manifest now declares the exact new version, while
    // bun.lock stays as it was.
    root.write("package.json", R"({"dependencies":{"@tavrin/agent":"2.0.0"}})");
    root.write("backups/tavrin-agent.json", R"({"package":"@tavrin/agent","version":"1.0.0"})");
    // Files the snapshot under the version that the record names, so the two describe the same
    // rollback target.
    keep_resolution(root.context(), "@tavrin/agent", "1.0.0", before);
    EXPECT_EQ(read_rollback_target(root.context(), "@tavrin/agent").declared_after, "^1.0.0");
    // With the lockfile changed, the kept files no longer fit the root. The answer falls back from
    // the range ^1.0.0 to the exact 1.0.0 of the backup record.
    root.write("bun.lock", R"({"changed":true})");
    EXPECT_EQ(read_rollback_target(root.context(), "@tavrin/agent").declared_after, "1.0.0");
}

}  // namespace
}  // namespace kestrine::testing
