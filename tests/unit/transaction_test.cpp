// The change transaction seen through its two seams, the children and the
// disk: what is made to last, in which order, and what a step that fails
// makes the answer say.
#include "ops/install.h"
#include "ops/rollback.h"
#include "ops/update.h"
#include "ops/verify.h"
#include "recording_disk.h"
#include "scripted_runner.h"
#include "service/answers.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

namespace kestrine::testing {
namespace {

constexpr const char* kRun = "run bun add @tavrin/agent@2.0.0";
constexpr const char* kJournal = ".kestrine/change/journal.json";

/// The root declaring agent at ^`version`, with the lockfile and the
/// package unpacked to match.
void agent_at(const TempRoot& root, const std::string& version) {
    root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^)" + version + R"("}})");
    root.write("bun.lock", "{\n  \"lockfileVersion\": 2,\n  \"workspaces\": {\n    \"\": {\n      \"dependencies\": {\n"
                           "        \"@tavrin/agent\": \"^" + version + "\",\n      },\n    },\n  },\n  \"packages\": {\n"
                           "    \"@tavrin/agent\": [\"@tavrin/agent@" + version + "\", \"\", {}, \"sha512-x\"],\n  }\n}\n");
    root.write("node_modules/@tavrin/agent/package.json", R"({"version":")" + version + R"("})");
    root.write("node_modules/@tavrin/agent/dist/index.js", "module.exports = '" + version + "';\n");
}

/// A root that declares agent ^1.0.0 and has 1.0.0 unpacked.
void lay_out(const TempRoot& root) { agent_at(root, "1.0.0"); }

/// A package manager that moves agent to 2.0.0 and ends as `outcome`.
ScriptedRunner::Step upgrades(const TempRoot& root, ProcessOutcome outcome) {
    return [&root, outcome = std::move(outcome)](const ChildCommand&) {
        agent_at(root, "2.0.0");
        return outcome;
    };
}

struct Scene {
    TempRoot root;
    RecordingDisk disk{root.path().string()};
    ScriptedRunner children;
    TimelineRunner runner{children, disk};
    Context context() {
        Context c = root.context(runner);
        c.disk = &disk;
        return c;
    }
    std::string timeline() const {
        std::string text;
        for (const std::string& step : disk.timeline) text += "  " + step + "\n";
        return text;
    }
};

/// Each pair: both steps are on the timeline, the first before the second.
void expect_in_order(const Scene& scene, const std::vector<std::pair<std::string, std::string>>& order) {
    for (const auto& [first, second] : order) {
        SCOPED_TRACE(first + " before " + second + "\n" + scene.timeline());
        ASSERT_TRUE(scene.disk.has(first));
        ASSERT_TRUE(scene.disk.has(second));
        EXPECT_LT(scene.disk.at(first), scene.disk.at(second));
    }
}

TEST(Transaction, EachStepLastsBeforeTheNextReliesOnIt) {
    Scene scene;
    lay_out(scene.root);
    scene.children.on("bun", "add", upgrades(scene.root, exited(0)));
    const InstallResult result = install_package(scene.context(), "@tavrin/agent", "2.0.0");
    ASSERT_TRUE(result.success) << result.message;

    const std::string journal = kJournal, removal = std::string("remove ") + kJournal;
    // Each pair: a barrier (a syncfs) stands between the first step and the
    // second, so that what the second relies on lasts before it is taken.
    const std::vector<std::pair<std::string, std::string>> barriers = {
        // The copies of the root files are whole before they take their
        // names, and the journal names them only once they have.
        {"mkdir .kestrine/change", "rename .kestrine/change/package.json"},
        {"mkdir .kestrine/change", "rename .kestrine/change/bun.lock"},
        // The journal lasts before the package manager may change anything.
        {"rename " + journal, kRun},
        // What the package manager wrote lasts before any record says it
        // happened.
        {kRun, "rename backups/tavrin-agent.json"},
        {kRun, "rename .kestrine/resolved/tavrin-agent/resolution.json"},
        {kRun, "rename .kestrine/baselines/tavrin-agent.json"},
        // The journal goes only once the records last.
        {"rename backups/tavrin-agent.json", removal},
        {"rename .kestrine/resolved/tavrin-agent/resolution.json", removal},
        {"rename .kestrine/baselines/tavrin-agent.json", removal},
    };
    for (const auto& [first, then] : barriers) {
        EXPECT_TRUE(scene.disk.barrier_between(first, then)) << first << " | " << then << "\n" << scene.timeline();
    }
    ASSERT_NO_FATAL_FAILURE(expect_in_order(scene, {{"rename .kestrine/change/package.json", "rename " + journal},
                                                    {"rename .kestrine/change/bun.lock", "rename " + journal}}));
    // Five barriers make the whole change last, not a sync per file: two
    // before the run and three after it (the first of which the package
    // manager's own files need anyway).
    const auto syncs = std::count_if(scene.disk.timeline.begin(), scene.disk.timeline.end(),
                                     [](const std::string& step) { return step.starts_with("sync"); });
    EXPECT_EQ(syncs, 5) << scene.timeline();
    // Nothing but the change directory's own removal, and the barrier that
    // makes both last, follows the journal's.
    const std::vector<std::string> last(scene.disk.timeline.begin() + scene.disk.at(removal), scene.disk.timeline.end());
    ASSERT_EQ(last.size(), 3u) << scene.timeline();
    EXPECT_EQ(last[1], "remove .kestrine/change");
    EXPECT_TRUE(last[2].starts_with("syncfs ")) << scene.timeline();
}

TEST(Transaction, AFailedRunIsPutBackAndSyncedBeforeTheJournalGoes) {
    Scene scene;
    lay_out(scene.root);
    scene.children.on("bun", "add", upgrades(scene.root, exited(1, "error: ENOSPC\n")));
    scene.children.on("bun", "install", [](const ChildCommand&) { return exited(0); });
    const InstallResult result = install_package(scene.context(), "@tavrin/agent", "2.0.0");
    ASSERT_FALSE(result.success);
    EXPECT_EQ(result.error_kind, ErrorKind::Failed) << result.message;
    const std::vector<std::pair<std::string, std::string>> order = {
        {kRun, "rename package.json"},
        {"rename package.json", "run bun install --frozen-lockfile"},
    };
    ASSERT_NO_FATAL_FAILURE(expect_in_order(scene, order));
    EXPECT_TRUE(scene.disk.barrier_between("run bun install --frozen-lockfile", std::string("remove ") + kJournal))
        << scene.timeline();
    // A failed change writes no record, and what it staged is gone, durably,
    // before its journal is.
    EXPECT_FALSE(scene.disk.has("rename backups/tavrin-agent.json")) << scene.timeline();
    EXPECT_FALSE(std::filesystem::exists(scene.root.path("backups"))) << scene.timeline();
}

TEST(Transaction, AStepThatCannotBeMadeToLastIsNeverAnsweredAsDone) {
    struct Case {
        const char* what;
        std::string failing;       ///< the disk step that fails (EIO)
        bool runs;                 ///< whether the package manager is run at all
        ErrorKind kind;
        std::string message;
        bool journal_stays;        ///< left for the next change to recover
    };
    const std::string not_run = "Failed to run bun add: could not write the change journal: Input/output error (os error 5)";
    const std::string not_durable = "bun add failed: the change could not be made durable: ";
    const std::string not_in_place = not_durable + "could not put the records of the change in place: Input/output error (os error 5)";
    const std::vector<Case> cases = {
        {"the barrier under the journal's copies", "syncfs 0", false, ErrorKind::Failed, not_run, false},
        {"the barrier under the journal's name", "syncfs 1", false, ErrorKind::Failed, not_run, false},
        {"the journal's copy of the root files", "rename .kestrine/change/package.json", false, ErrorKind::Failed, not_run, false},
        {"the journal", "rename .kestrine/change/journal.json", false, ErrorKind::Failed, not_run, false},
        {"the barrier under the package manager's files", "syncfs 2", true, ErrorKind::RestoreFailed,
         not_durable + "could not sync the install root: Input/output error (os error 5)", true},
        {"the barrier under the records' names", "syncfs 3", true, ErrorKind::RestoreFailed, not_in_place, true},
        {"the barrier under the journal's removal", "syncfs 4", true, ErrorKind::RestoreFailed,
         not_durable + "could not remove the change journal: Input/output error (os error 5)", false},
        {"the backup record", "rename backups/tavrin-agent.json", true, ErrorKind::RestoreFailed, not_in_place, true},
        {"the kept lockfile", "rename .kestrine/resolved/tavrin-agent/resolution.json", true, ErrorKind::RestoreFailed,
         not_in_place, true},
        {"the baseline", "rename .kestrine/baselines/tavrin-agent.json", true, ErrorKind::RestoreFailed, not_in_place, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        lay_out(scene.root);
        scene.children.on("bun", "add", upgrades(scene.root, exited(0)));
        if (c.failing.starts_with("syncfs ")) scene.disk.syncfs_failing_from = std::stoul(c.failing.substr(7));
        else scene.disk.failing[c.failing] = EIO;
        const InstallResult result = install_package(scene.context(), "@tavrin/agent", "2.0.0");
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error_kind, c.kind);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(scene.disk.has(kRun), c.runs) << scene.timeline();
        EXPECT_EQ(std::filesystem::exists(scene.root.path(kJournal)), c.journal_stays) << scene.timeline();
    }
}

/// The root declaring agent and web at ^`agent` and ^`web`, with the
/// lockfile and the packages unpacked to match.
void both_at(const TempRoot& root, const std::string& agent, const std::string& web) {
    root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^)" + agent + R"(","@tavrin/web":"^)" + web + R"("}})");
    root.write("bun.lock", "{\n  \"lockfileVersion\": 2,\n  \"workspaces\": {\n    \"\": {\n      \"dependencies\": {\n"
                           "        \"@tavrin/agent\": \"^" + agent + "\",\n        \"@tavrin/web\": \"^" + web +
                           "\",\n      },\n    },\n  },\n  \"packages\": {\n"
                           "    \"@tavrin/agent\": [\"@tavrin/agent@" + agent + "\", \"\", {}, \"sha512-x\"],\n"
                           "    \"@tavrin/web\": [\"@tavrin/web@" + web + "\", \"\", {}, \"sha512-y\"],\n  }\n}\n");
    for (const auto& [name, version] : {std::pair{"agent", agent}, std::pair{"web", web}}) {
        root.write(std::string("node_modules/@tavrin/") + name + "/package.json", R"({"version":")" + version + R"("})");
    }
}

TEST(Transaction, ChangesAnsweredTogetherLastBeforeTheAnswerWithOneBarrierLess) {
    const std::string journal = std::string("rename ") + kJournal, removal = std::string("remove ") + kJournal;
    struct Case {
        const char* what;
        std::size_t failing_syncfs;  ///< counted from 0; SIZE_MAX: none
        bool answered_done;
    };
    // Each change takes four barriers, and one more covers both removals.
    const Case cases[] = {{"the disk keeps everything", SIZE_MAX, true}, {"the last barrier fails", 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        both_at(scene.root, "1.0.0", "1.0.0");
        scene.children.on("bun", "add", [&scene](const ChildCommand& command) {
            const bool agent = command.args.back() == "@tavrin/agent";
            both_at(scene.root, "2.0.0", agent ? "1.0.0" : "2.0.0");
            return exited(0);
        });
        scene.disk.syncfs_failing_from = c.failing_syncfs;
        const std::vector<InstallResult> results = update_all(scene.context());
        ASSERT_EQ(results.size(), 2u);
        for (const InstallResult& result : results) {
            EXPECT_EQ(result.success, c.answered_done) << result.package_name << ": " << result.message;
            EXPECT_EQ(result.installed_version, "2.0.0");
            if (!c.answered_done) {
                EXPECT_EQ(result.error_kind, ErrorKind::RestoreFailed);
                EXPECT_EQ(result.message, "bun add failed: the change could not be made durable: could not remove the change "
                                          "journal: Input/output error (os error 5)");
            }
        }
        const std::vector<std::string>& steps = scene.disk.timeline;
        std::vector<std::size_t> named, removed, barriers;
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (steps[k] == journal) named.push_back(k);
            if (steps[k] == removal) removed.push_back(k);
            if (steps[k].starts_with("sync")) barriers.push_back(k);
        }
        ASSERT_EQ(named.size(), 2u) << scene.timeline();
        ASSERT_EQ(removed.size(), 2u) << scene.timeline();
        EXPECT_EQ(barriers.size(), 9u) << scene.timeline();
        const auto barrier_in = [&](std::size_t from, std::size_t to) {
            return std::any_of(barriers.begin(), barriers.end(), [&](std::size_t b) { return from < b && b < to; });
        };
        // The first journal's removal lasts before the second journal is
        // named, and the second's before the answer: the last step.
        EXPECT_TRUE(removed[0] < named[1] && barrier_in(removed[0], named[1])) << scene.timeline();
        EXPECT_EQ(barriers.back(), steps.size() - 1) << scene.timeline();
        EXPECT_LT(removed[1], barriers.back()) << scene.timeline();
    }
}

TEST(Transaction, ARecordTheDiskRefusedIsWrittenByTheNextChange) {
    Scene scene;
    lay_out(scene.root);
    scene.children.on("bun", "add", upgrades(scene.root, exited(0)));
    scene.disk.failing["rename backups/tavrin-agent.json"] = EIO;
    ASSERT_EQ(install_package(scene.context(), "@tavrin/agent", "2.0.0").error_kind, ErrorKind::RestoreFailed);
    // The disk is well again: the next change finds the journal, sees the
    // change complete and writes the record, so that a rollback finds 1.0.0.
    scene.disk.failing.clear();
    scene.children.on("bun", "add", [](const ChildCommand&) { return exited(0); });
    const InstallResult next = install_package(scene.context(), "@tavrin/agent", "2.0.0");
    EXPECT_TRUE(next.success) << next.message;
    EXPECT_FALSE(std::filesystem::exists(scene.root.path(kJournal)));
    EXPECT_EQ(slurp(scene.root.path("backups/tavrin-agent.json")),
              "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
}

TEST(Transaction, AFailedFirstInstallIntoAFreshRootLeavesItAsItWas) {
    Scene scene;
    scene.root.write("bunfig.toml", "[install.scopes]\n\"@tavrin\" = \"http://127.0.0.1:9/\"\n");
    scene.children.on("bun", "add", [&](const ChildCommand&) {
        scene.root.write("package.json", R"({"dependencies":{"@tavrin/agent":"2.0.0"}})");
        return exited(1, "error: ConnectionRefused downloading package manifest @tavrin/agent\n");
    });
    const InstallResult result = install_package(scene.context(), "@tavrin/agent", "2.0.0");
    EXPECT_FALSE(result.success);
    // Why it failed, not that the root could not be put back: there was no
    // manifest to re-sync with, so nothing is re-synced.
    EXPECT_EQ(result.error_kind, ErrorKind::Network) << result.message;
    EXPECT_FALSE(scene.disk.has("run bun install --frozen-lockfile")) << scene.timeline();
    EXPECT_FALSE(std::filesystem::exists(scene.root.path("package.json")));
    EXPECT_FALSE(std::filesystem::exists(scene.root.path(kJournal)));
}

TEST(Transaction, AJournalThatNamesNoPackageIsNotActedOn) {
    Scene scene;
    lay_out(scene.root);
    // Beside the install root, where a crafted journal would lead recovery.
    const std::filesystem::path victim = scene.root.path().string() + "-victim";
    std::filesystem::create_directories(victim / "node_modules/x");
    scene.root.write(".kestrine/change/journal.json",
                     nlohmann::json{{"change", "install"},
                                    {"package", "../../" + victim.filename().string() + "/node_modules/x"},
                                    {"target", "1.0.0"},
                                    {"service", {{"pid", 999999999}, {"start", 1}, {"boot", "gone"}}},
                                    {"files", nlohmann::json::object()}}
                         .dump());
    scene.children.on("bun", "add", upgrades(scene.root, exited(0)));
    scene.children.on("bun", "install", [](const ChildCommand&) { return exited(0); });
    const InstallResult result = install_package(scene.context(), "@tavrin/agent", "2.0.0");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error_kind, ErrorKind::RestoreFailed);
    EXPECT_TRUE(result.message.starts_with("The install root needs recovery: the change journal "
                                           ".kestrine/change/journal.json names no package: "))
        << result.message;
    EXPECT_TRUE(std::filesystem::exists(victim / "node_modules/x"));
    EXPECT_TRUE(scene.children.calls.empty());
    std::filesystem::remove_all(victim);
}

TEST(Transaction, ARollbackWhosePutBackFailedRunsNothingMoreOverIt) {
    Scene scene;
    lay_out(scene.root);
    scene.children.on("bun", "add", upgrades(scene.root, exited(0)));
    ASSERT_TRUE(install_package(scene.context(), "@tavrin/agent", "2.0.0").success);
    // From the kept lockfile: the try fails, and so does putting the root back.
    scene.children.on("bun", "install", [&](const ChildCommand&) {
        agent_at(scene.root, "1.0.0");
        return exited(1, "error: lockfile had changes, but lockfile is frozen\n");
    });
    scene.children.calls.clear();
    const RollbackResult result = rollback_package(scene.context(), "@tavrin/agent");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error_kind, ErrorKind::RestoreFailed) << result.message;
    // The registry is not asked over a root that may be half-changed: its
    // journal is left for recovery.
    EXPECT_EQ(scene.children.calls,
              (std::vector<std::string>{"bun install --frozen-lockfile", "bun install --frozen-lockfile"}));
    EXPECT_TRUE(std::filesystem::exists(scene.root.path(kJournal)));
}

TEST(Transaction, ABaselineRecordedOnRequestDescribesFilesOnDisk) {
    Scene scene;
    lay_out(scene.root);
    const RecordBaselineResult result = record_package_baseline(scene.context(), "@tavrin/agent");
    ASSERT_TRUE(result.success) << result.message;
    const std::string sync = "syncfs node_modules/@tavrin/agent", record = "rename .kestrine/baselines/tavrin-agent.json";
    ASSERT_TRUE(scene.disk.has(sync)) << scene.timeline();
    EXPECT_LT(scene.disk.at(sync), scene.disk.at(record)) << scene.timeline();
}

TEST(Transaction, AJournalCopyThatIsNotWhatWasKeptIsNotPutBack) {
    Scene scene;
    lay_out(scene.root);
    // A change whose service died mid-run: its journal, and its copy of the
    // manifest cut short afterwards.
    scene.children.on("bun", "add", [&](const ChildCommand&) {
        std::filesystem::copy(scene.root.path(".kestrine/change"), scene.root.path("left"),
                              std::filesystem::copy_options::recursive);
        return exited(0);
    });
    ASSERT_TRUE(install_package(scene.context(), "@tavrin/agent", "2.0.0").success);
    std::filesystem::rename(scene.root.path("left"), scene.root.path(".kestrine/change"));
    auto journal = nlohmann::json::parse(slurp(scene.root.path(kJournal)));
    journal["service"] = {{"pid", 999999999}, {"start", 1}, {"boot", "gone"}};
    scene.root.write(kJournal, journal.dump());
    scene.root.write(".kestrine/change/package.json", R"({"dependencies":{)");
    scene.children.calls.clear();
    const InstallResult next = install_package(scene.context(), "@tavrin/agent", "2.0.0");
    EXPECT_EQ(next.message, "The install root needs recovery: the journal's copy of package.json is damaged");
    EXPECT_TRUE(scene.children.calls.empty());
    EXPECT_EQ(slurp(scene.root.path("package.json")), R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})");
}

}  // namespace
}  // namespace kestrine::testing
