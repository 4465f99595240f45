// A rollback after the root files moved on: the kept lockfile merged into
// them, with the package manager scripted.
#include "logging/logger.h"
#include "ops/install.h"
#include "ops/rollback.h"
#include "service/answers.h"
#include "scripted_runner.h"
#include "temp_root.h"
#include "warn_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrine::testing {
namespace {

namespace fs = std::filesystem;

/// The root manifest and lockfile with @tavrin/agent at `version` (declared
/// as `range`, or exactly), and @tavrin/helper when `helper`.
std::string manifest(const std::string& version, bool helper, const std::string& range = "") {
    // The pieces are joined as plain text, so manifest("1.0.0", true, "^1.0.0") declares agent as
    // ^1.0.0 and helper as ^0.1.0. Without a range the exact version is declared.
    return R"({"dependencies":{"@tavrin/agent":")" + (range.empty() ? version : range) +
           (helper ? R"(","@tavrin/helper":"^0.1.0"}})" : R"("}})");
}
std::string lockfile(const std::string& version, bool helper, const std::string& range = "") {
    // The range goes only into the root's dependencies, while the packages section names the
    // resolved version.
    std::string text = "{\n  \"lockfileVersion\": 1,\n  \"workspaces\": {\n    \"\": {\n      \"dependencies\": {\n"
                       "        \"@tavrin/agent\": \"" + (range.empty() ? version : range) + "\",\n";
    if (helper) text += "        \"@tavrin/helper\": \"^0.1.0\",\n";
    text += "      },\n    },\n  },\n  \"packages\": {\n    \"@tavrin/agent\": [\"@tavrin/agent@" + version +
            "\", \"\", {}, \"sha512-a\"],\n";
    // The empty line between package entries matters, because the merged lockfile is compared with
    // this text byte for byte.
    if (helper) text += "\n    \"@tavrin/helper\": [\"@tavrin/helper@0.1.0\", \"\", {}, \"sha512-h\"],\n";
    return text + "  }\n}\n";
}

void unpack(const TempRoot& root, const std::string& version) {
    root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":")" + version + R"("})");
}

// Declares agent at the exact version, the way the scripted bun add leaves the root.
void installed(const TempRoot& root, const std::string& version, bool helper) {
    root.write("package.json", manifest(version, helper));
    root.write("bun.lock", lockfile(version, helper));
    unpack(root, version);
}

// Agent goes from 1.0.0 to 2.0.0, helper is added, and then agent is rolled back. The kept
// lockfile of 1.0.0 is first merged and tried with a frozen install; if the merge is impossible or
// that install fails, bun add asks the registry. Each row ends with the same root files and the
// same answer, and differs only in calls and warnings.
TEST(RollbackMerge, TheKeptLockfileIsMergedIntoTheRootFilesOfNow) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> since;  ///< after the install of 2.0.0, besides @tavrin/helper
        ProcessOutcome frozen;                       ///< the try from the cache
        std::vector<std::string> calls;
        std::vector<std::string> warnings;  ///< what the log warns of
    };
    const std::string frozen = "bun install --frozen-lockfile", add = "bun add @tavrin/agent@1.0.0";
    const std::string restored = "Restored the install root after a failed run";
    const std::vector<Case> cases = {
        {"merged, from the cache", [](const TempRoot&) {}, exited(0), {frozen}, {}},
        {"the cache lacks a tarball: the registry is asked", [](const TempRoot&) {},
         exited(1, "error: ConnectionRefused downloading tarball @tavrin/agent@1.0.0\n\n"
                   "error: ConnectionRefused downloading tarball @tavrin/leaf@1.0.0\n"),
         {frozen, frozen, add},  // the failed try is put back and re-synced first
         {restored, "The package manager's cache lacks @tavrin/agent@1.0.0, @tavrin/leaf@1.0.0, so the kept lockfile could "
                    "not be used; asking the registry"}},
        {"the frozen install refuses the merge: the registry is asked", [](const TempRoot&) {},
         exited(1, "error: lockfile had changes, but lockfile is frozen\n"), {frozen, frozen, add},
         {restored, "Could not roll back from the kept lockfile; asking the registry: bun add failed: "
                    "error: lockfile had changes, but lockfile is frozen\\n"}},
        {"a binary lockfile now: no merge", [](const TempRoot& r) { r.write("bun.lockb", "bun-lockfile"); }, exited(0), {add},
         {"Could not merge the kept lockfile of @tavrin/agent@1.0.0 into the root files: the root has a binary lockfile; "
          "asking the registry"}},
        {"nothing kept: the registry is asked", [](const TempRoot& r) { fs::remove_all(r.path(".kestrine/resolved")); },
         exited(0), {add}, {"No kept lockfile of @tavrin/agent@1.0.0 could be read; asking the registry"}},
        {"an unreadable lockfile now: no merge", [](const TempRoot& r) { r.write("bun.lock", "{\"packages\": {"); }, exited(0),
         {add},
         {"Could not merge the kept lockfile of @tavrin/agent@1.0.0 into the root files: the root's lockfile is not a text "
          "lockfile; asking the registry"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        installed(root, "1.0.0", false);
        ScriptedRunner runner;
        // This step serves the upgrade to 2.0.0. It is registered anew further down, where the
        // same command has to bring 1.0.0.
        runner.on("bun", "add", [&](const ChildCommand&) {
            installed(root, "2.0.0", false);
            return exited(0);
        });
        const Context context = root.context(runner);
        // The install is what puts aside the lockfile of 1.0.0, under .kestrine/resolved, so the
        // rollback would have nothing to merge without it.
        ASSERT_TRUE(install_package(context, "@tavrin/agent", "2.0.0").success);
        // Another package installed since: the root files no longer fit.
        root.write("package.json", manifest("2.0.0", true));
        root.write("bun.lock", lockfile("2.0.0", true));
        root.write("node_modules/@tavrin/helper/package.json", R"({"name":"@tavrin/helper","version":"0.1.0"})");
        // Runs after helper's files are written, so that a row can spoil the current lockfile or
        // delete the kept one.
        c.since(root);
        runner.calls.clear();

        std::vector<std::string> seen;  // the root files each frozen install found
        runner.on("bun", "install", [&](const ChildCommand&) {
            // Both files are read at the moment of the run, since they change again before the
            // rollback returns.
            seen.push_back(slurp(root.path("package.json")) + slurp(root.path("bun.lock")));
            // The first run unpacks 1.0.0 even in the rows where it then fails, so a failed try
            // leaves node_modules in need of the second, repairing run.
            if (seen.size() == 1) unpack(root, "1.0.0");
            else unpack(root, "2.0.0");  // the re-sync of the root put back
            return seen.size() == 1 ? c.frozen : exited(0);
        });
        runner.on("bun", "add", [&](const ChildCommand&) {
            installed(root, "1.0.0", true);
            return exited(0);
        });
        // Made after the setup, so that warnings from the install are not counted among the
        // rollback's.
        const WarnLog log;
        const RollbackResult result = rollback_package(context, "@tavrin/agent");
        EXPECT_EQ(nlohmann::json(result).dump(),
                  R"({"changed":true,"current_version":"1.0.0","error_kind":null,"installed_version":"1.0.0",)"
                  R"("message":"Rolled back @tavrin/agent",)"
                  R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":true})");
        EXPECT_EQ(runner.calls, c.calls);
        // The first frozen install must find the merge already written: agent back at 1.0.0 with
        // helper kept. Putting the old files back as they were would have lost helper.
        if (!seen.empty()) EXPECT_EQ(seen[0], manifest("1.0.0", true) + lockfile("1.0.0", true));
        // The second one must find the root as it was before the try, with agent at 2.0.0 again.
        if (seen.size() > 1) EXPECT_EQ(seen[1], manifest("2.0.0", true) + lockfile("2.0.0", true));
        EXPECT_EQ(slurp(root.path("package.json")), manifest("1.0.0", true));
        EXPECT_EQ(slurp(root.path("bun.lock")), lockfile("1.0.0", true));
        EXPECT_FALSE(fs::exists(root.path(".kestrine/change")));
        // The merge leaves no working directory behind, whether it was used, refused or never
        // made.
        EXPECT_FALSE(fs::exists(root.path(".kestrine/merged")));
        // Warnings are compared only when the log could be captured.
        if (log.on()) EXPECT_EQ(log.warnings(), c.warnings);
    }
}

// What a rollback would declare: the kept range when the kept lockfile can
// be merged into the root files of now, else the recorded version.
TEST(RollbackMerge, DeclaredAfterIsTheKeptRangeWhenItMerges) {
    TempRoot root;
    // The range and the resolved version differ here, which tells the two possible forecasts
    // apart: ^1.0.0 from the kept manifest and 1.0.0 from the record.
    root.write("package.json", manifest("1.0.0", false, "^1.0.0"));
    root.write("bun.lock", lockfile("1.0.0", false, "^1.0.0"));
    unpack(root, "1.0.0");
    ScriptedRunner runner;
    runner.on("bun", "add", [&](const ChildCommand&) {
        installed(root, "2.0.0", false);
        return exited(0);
    });
    ASSERT_TRUE(install_package(root.context(runner), "@tavrin/agent", "2.0.0").success);
    root.write("package.json", manifest("2.0.0", true));
    root.write("bun.lock", lockfile("2.0.0", true));
    EXPECT_EQ(read_rollback_target(root.context(), "@tavrin/agent").declared_after, "^1.0.0");
    // An empty object parses but gives the merge nothing to work with, so the forecast falls back
    // to the recorded version, although the kept lockfile is still there.
    root.write("bun.lock", "{}");
    EXPECT_EQ(read_rollback_target(root.context(), "@tavrin/agent").declared_after, "1.0.0");
}

}  // namespace
}  // namespace kestrine::testing
