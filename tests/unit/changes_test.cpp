// The decisions of install, update and rollback around a package-manager
// run, with the package manager scripted: what is recorded, what is put
// back, what is run again, and what is answered.
#include "service/answers.h"
#include "ops/install.h"
#include "root/installed_version.h"
#include "ops/rollback.h"
#include "ops/update.h"
#include "scripted_runner.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrine::testing {
namespace {

// Runs install, update and rollback on a temporary install root with a scripted `bun`, then
// compares the JSON answer, the files left in the root and the commands run. A scripted step plays
// the part of the package manager: it may rewrite package.json before it returns its outcome, and
// that is how a test makes a run change something. The manifest and record helpers serve both to
// seed the files and to state what they should hold afterwards, so those comparisons are byte for
// byte.
std::string manifest(const std::string& range) {
    return nlohmann::json{{"dependencies", {{"@tavrin/agent", range}}}}.dump();
}

// The spacing and the missing final line feed matter: in the upgrade case the service writes this
// file itself, and its text has to equal this string exactly.
std::string record(const std::string& version) { return "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"" + version + "\"\n}"; }

/// A package manager that declares `range` in the root manifest, then ends
/// as `outcome`.
ScriptedRunner::Step declares(const TempRoot& root, std::string range, ProcessOutcome outcome) {
    // The root is captured by reference and must outlive the step. The range and outcome are owned
    // by the closure, so the step does not depend on the caller's strings.
    return [&root, range = std::move(range), outcome = std::move(outcome)](const ChildCommand&) {
        // The write comes before the outcome is returned, so even a failing run leaves a changed
        // package.json behind for the operation to put back.
        root.write("package.json", manifest(range));
        return outcome;
    };
}

// Unlike `declares`, this leaves the root as it was, which lets a test tell a failure that touched
// nothing from one that needs restoring.
ScriptedRunner::Step ends(ProcessOutcome outcome) {
    return [outcome = std::move(outcome)](const ChildCommand&) { return outcome; };
}

TEST(Changes, InstallRecordsRestoresAndAnswers) {
    struct Case {
        const char* what;
        std::optional<std::string> declared;  ///< the range declared before
        std::optional<std::string> recorded;  ///< the record before
        // A factory rather than a finished step, because the table is built before the loop
        // creates the root that the step has to write to.
        std::function<ScriptedRunner::Step(const TempRoot&)> add;
        // When absent, no `bun install` step is scripted, and the expected calls then hold the add
        // alone.
        std::optional<ProcessOutcome> sync;   ///< `bun install --frozen-lockfile`
        // The whole answer as dumped. nlohmann::json sorts object keys by default, so the members
        // stand in alphabetical order here.
        std::string result;
        std::optional<std::string> declared_after;
        // Without a value, the file is expected to read as empty text.
        std::optional<std::string> recorded_after;
        std::vector<std::string> calls;
    };
    const std::string add = "bun add @tavrin/agent@2.0.0", sync = "bun install --frozen-lockfile";
    // In the upgrade case, `^1.0.0` is declared and 0.9.0 recorded; the add declares `^2.0.0`, so
    // the answer gives 1.0.0 as the previous version, without its caret, and the record moves from
    // 0.9.0 to 1.0.0. The reinstall goes from `^2.0.0` to `^2.0.0`, so `changed` is false and the
    // record stays at 1.0.0 instead of being overwritten with the current version. The re-sync is
    // expected only where the failing add had altered package.json.
    const std::vector<Case> cases = {
        {"a first install", std::nullopt, std::nullopt, [](const TempRoot& r) { return declares(r, "2.0.0", exited(0)); },
         std::nullopt,
         R"({"changed":true,"error_kind":null,"installed_version":null,"message":"Installed @tavrin/agent@2.0.0",)"
         R"("packageName":"@tavrin/agent","previous_version":null,"success":true,"version":"2.0.0"})", "2.0.0",
         std::nullopt, {add}},
        {"an upgrade records what it replaced", "^1.0.0", "0.9.0",
         [](const TempRoot& r) { return declares(r, "^2.0.0", exited(0)); }, std::nullopt,
         R"({"changed":true,"error_kind":null,"installed_version":null,"message":"Installed @tavrin/agent@2.0.0",)"
         R"("packageName":"@tavrin/agent","previous_version":"1.0.0","success":true,"version":"2.0.0"})",
         "^2.0.0", "1.0.0", {add}},
        {"a reinstall of what is there keeps the record", "^2.0.0", "1.0.0",
         [](const TempRoot& r) { return declares(r, "^2.0.0", exited(0)); }, std::nullopt,
         R"({"changed":false,"error_kind":null,"installed_version":null,"message":"Installed @tavrin/agent@2.0.0",)"
         R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":true,"version":"2.0.0"})",
         "^2.0.0", "1.0.0", {add}},
        {"a failure that rewrote the root is put back and re-synced", "^1.0.0", "0.9.0",
         [](const TempRoot& r) { return declares(r, "^2.0.0", exited(1, "error: ENOSPC\n")); }, exited(0),
         R"({"changed":false,"error_kind":"failed","installed_version":null,"message":"bun add failed: error: ENOSPC\n",)"
         R"("packageName":"@tavrin/agent","previous_version":"1.0.0","success":false,"version":"2.0.0"})",
         "^1.0.0", "0.9.0", {add, sync}},
        {"a re-sync that fails is said", "^1.0.0", "0.9.0",
         [](const TempRoot& r) { return declares(r, "^2.0.0", exited(1, "error: ENOSPC\n")); },
         exited(1, "error: lockfile had changes\n"),
         R"({"changed":false,"error_kind":"restore_failed","installed_version":null,"message":"bun add failed: error: ENOSPC\n; the install root could not be restored: bun install --frozen-lockfile )"
         R"(exited with status 1: error: lockfile had changes",)"
         R"("packageName":"@tavrin/agent","previous_version":"1.0.0","success":false,"version":"2.0.0"})",
         "^1.0.0", "0.9.0", {add, sync}},
        {"a failure that changed nothing is not re-synced", "^1.0.0", std::nullopt,
         [](const TempRoot&) { return ends(exited(1, "error: 404\n")); }, std::nullopt,
         R"({"changed":false,"error_kind":"failed","installed_version":null,"message":"bun add failed: error: 404\n",)"
         R"("packageName":"@tavrin/agent","previous_version":"1.0.0","success":false,"version":"2.0.0"})",
         "^1.0.0", std::nullopt, {add}},
        {"a package manager that is not there", "^1.0.0", std::nullopt,
         [](const TempRoot&) { return ends(not_started("No such file or directory (os error 2)")); }, std::nullopt,
         R"j({"changed":false,"error_kind":"failed","installed_version":null,"message":"Failed to run bun add: No such file or directory (os error 2)","packageName":"@tavrin/agent","previous_version":"1.0.0",)j"
         R"("success":false,"version":"2.0.0"})",
         "^1.0.0", std::nullopt, {add}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root and runner for each case, so that no file or call carries over into the next
        // one.
        TempRoot root;
        if (c.declared) root.write("package.json", manifest(*c.declared));
        if (c.recorded) root.write("backups/tavrin-agent.json", record(*c.recorded));
        ScriptedRunner runner;
        runner.on("bun", "add", c.add(root));
        if (c.sync) runner.on("bun", "install", ends(*c.sync));
        const InstallResult result = install_package(root.context(runner), "@tavrin/agent", "2.0.0");
        EXPECT_EQ(nlohmann::json(result).dump(), c.result);
        EXPECT_EQ(slurp(root.path("package.json")), c.declared_after ? manifest(*c.declared_after) : "");
        // The scope and name of `@tavrin/agent` are joined by a hyphen in the record's file name.
        // After a failure the old record must still be there, as 0.9.0 is in the restore cases.
        EXPECT_EQ(slurp(root.path("backups/tavrin-agent.json")), c.recorded_after ? record(*c.recorded_after) : "");
        // Compares the full list in order, so an extra re-sync fails the case just as a missing
        // one does.
        EXPECT_EQ(runner.calls, c.calls);
    }
}

// One root and one runner serve the whole test, and each stage starts from the package.json that
// the stage before it left. The order of the blocks therefore matters.
TEST(Changes, UpdateAndRollbackAnswerFromWhatTheRootDeclares) {
    TempRoot root;
    ScriptedRunner runner;
    root.write("package.json", manifest("^2.0.0"));
    // Nothing recorded: rollback has nowhere to go and runs nothing.
    EXPECT_EQ(nlohmann::json(rollback_package(root.context(runner), "@tavrin/agent")).dump(),
              R"({"changed":false,"current_version":"2.0.0","error_kind":"no_backup","installed_version":null,)"
              R"("message":"No backup found",)"
              R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":false})");
    EXPECT_TRUE(runner.calls.empty());

    root.write("backups/tavrin-agent.json", record("1.0.0"));
    // The step declares the recorded version without a caret. The update further down depends on
    // that bare version.
    runner.on("bun", "add", declares(root, "1.0.0", exited(0)));
    EXPECT_EQ(nlohmann::json(rollback_package(root.context(runner), "@tavrin/agent")).dump(),
              R"({"changed":true,"current_version":"1.0.0","error_kind":null,"installed_version":null,)"
              R"("message":"Rolled back @tavrin/agent",)"
              R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":true})");

    // Scripted only after the rollback has run, so that the update is the one to meet it. Its
    // answer takes 2.1.0 from the `^2.1.0` declared here.
    runner.on("bun", "add", declares(root, "^2.1.0", exited(0)));
    EXPECT_EQ(nlohmann::json(update_package(root.context(runner), "@tavrin/agent")).dump(),
              R"({"changed":true,"error_kind":null,"installed_version":null,"message":"Updated @tavrin/agent to 2.1.0",)"
              R"("packageName":"@tavrin/agent","previous_version":"1.0.0","success":true,"version":"2.1.0"})");
    // Both calls have piled up in one list. The update passes `--exact` because the rollback left
    // the bare version 1.0.0 declared.
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"bun add @tavrin/agent@1.0.0", "bun add --exact @tavrin/agent"}));

    // Not declared: nothing to roll back, nothing run.
    runner.calls.clear();
    // The record for `@tavrin/agent` does not help another package: a missing declaration gives
    // `not_found`, while a declared package without a record gave `no_backup` above.
    EXPECT_EQ(nlohmann::json(rollback_package(root.context(runner), "@tavrin/other")).dump(),
              R"({"changed":false,"current_version":"unknown","error_kind":"not_found","installed_version":null,)"
              R"("message":"Package not installed",)"
              R"("packageName":"@tavrin/other","previous_version":"unknown","success":false})");
    EXPECT_TRUE(runner.calls.empty());
}

TEST(Changes, UpdateKeepsAnExactPinExact) {
    struct Case {
        std::string declared;
        bool exact;
    };
    // Only a full three-part version counts as exact, with or without a prerelease or build
    // suffix. `2` and `2.x` are ranges although they have no operator, and a tag or an empty text
    // is no pin either.
    const std::vector<Case> cases = {
        {"2.0.0", true},        {"1.0.0-beta.1", true}, {"1.0.0+build.7", true}, {"^2.0.0", false},
        {"~2.0.0", false},      {">=2.0.0", false},     {"2.x", false},          {"2", false},
        {"latest", false},      {"2.0.0 || 3.0.0", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        TempRoot root;
        root.write("package.json", manifest(c.declared));
        ScriptedRunner runner;
        // The root stays untouched, since only the command line is of interest and the update's
        // answer is ignored.
        runner.on("bun", "add", ends(exited(0)));
        update_package(root.context(runner), "@tavrin/agent");
        EXPECT_EQ(runner.calls, (std::vector<std::string>{c.exact ? "bun add --exact @tavrin/agent" : "bun add @tavrin/agent"}));
    }
}

}  // namespace
}  // namespace kestrine::testing
