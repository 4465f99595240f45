// The journal of a change and what the service decides from it, with the
// package manager scripted: what is written before a run, what a failed run
// has put back in node_modules, and how a change that was cut short is
// finished or undone.
#include "service/answers.h"
#include "change/start.h"
#include "root/root_lock.h"
#include "store/backup.h"
#include "store/change_journal.h"
#include "ops/install.h"
#include "ops/listing.h"
#include "ops/rollback.h"
#include "os/processes.h"
#include "scripted_runner.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrine::testing {
namespace {

namespace fs = std::filesystem;

// The text is compact JSON, and tests compare it with package.json byte for byte:
// manifest("2.0.0") gives {"dependencies":{"@tavrin/agent":"2.0.0"}}. Added whitespace would break
// those comparisons, and the rollback case that splices a key in after the first character relies
// on that character being the opening brace.
std::string manifest(const std::string& range) {
    return nlohmann::json{{"dependencies", {{"@tavrin/agent", range}}}}.dump();
}

/// A text lockfile as the package manager writes it: the root's declared
/// range, then the version it resolved.
std::string lockfile(const std::string& range, const std::string& version) {
    // The declared range and the resolved version go in separately, so a lockfile can say "^1.0.0"
    // for the root and still pin 1.0.0. The trailing commas are part of the format and make the
    // text invalid as strict JSON.
    return "{\n  \"lockfileVersion\": 2,\n  \"workspaces\": {\n    \"\": {\n      \"dependencies\": {\n        \"@tavrin/agent\": \"" +
           range + "\",\n      },\n    },\n  },\n  \"packages\": {\n    \"@tavrin/agent\": [\"@tavrin/agent@" + version +
           "\", \"\", {}, \"sha512-x\"],\n  }\n}\n";
}

/// The package unpacked in node_modules at `version`, main file and all.
void unpack(const TempRoot& root, const std::string& version) {
    // Both files are written over whatever is there and nothing else is removed, so leftovers a
    // test planted stay until the code under test clears them. The main file matters as much as
    // package.json: one recovery case deletes just that file.
    root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":")" + version + R"("})");
    root.write("node_modules/@tavrin/agent/dist/index.js", "module.exports = '" + version + "';\n");
}

// An empty string means that the package has no package.json in node_modules, or one without a
// version. The version comes from the unpacked files alone, so it can differ from what the
// manifest and the lockfile say.
std::string unpacked(const TempRoot& root) {
    return fs::exists(root.path("node_modules/@tavrin/agent/package.json"))
               ? nlohmann::json::parse(slurp(root.path("node_modules/@tavrin/agent/package.json"))).value("version", "")
               : "";
}

/// A root with agent `version` declared (as "range"), locked and unpacked.
void installed(const TempRoot& root, const std::string& range, const std::string& version) {
    // Serves both as the state before a change and, inside a scripted step, as the full effect of
    // a run that succeeded: manifest, lockfile and node_modules then agree on the version.
    root.write("package.json", manifest(range));
    root.write("bun.lock", lockfile(range, version));
    unpack(root, version);
}

/// A package manager that does what `what` says to the root, then ends as
/// `outcome`.
ScriptedRunner::Step does(std::function<void()> what, ProcessOutcome outcome) {
    // The step owns its action and returns a copy of the outcome, so the same step can answer
    // several calls. Actions that capture a test's locals by reference need those locals to
    // outlive the last run.
    return [what = std::move(what), outcome = std::move(outcome)](const ChildCommand&) {
        what();
        return outcome;
    };
}

// A run that leaves the root untouched, so that whatever changes on disk around it is the work of
// the service and not of the script.
ScriptedRunner::Step ends(ProcessOutcome outcome) {
    return [outcome = std::move(outcome)](const ChildCommand&) { return outcome; };
}
ScriptedRunner::Step ends_ok() { return ends(exited(0)); }

// Looks for the directory and not for journal.json inside it, so a journal that was cut short
// before it was whole counts as left too.
bool journal_left(const TempRoot& root) { return fs::exists(root.path(".kestrine/change")); }

// The journal is gone by the time install_package answers, so the scripted run has to read it
// while the change is under way. What it saw is kept in `seen` and checked afterwards.
TEST(Journal, IsWrittenAndSyncedBeforeTheRunAndRemovedBeforeTheAnswer) {
    TempRoot root;
    installed(root, "^1.0.0", "1.0.0");
    ScriptedRunner runner;
    nlohmann::json seen;
    runner.on("bun", "add", [&](const ChildCommand& command) {
        // The test passes its own pid as the child's because the start time checked below can be
        // looked up only for a process that exists. The call comes before run.json is read, since
        // that file is expected to name the process reported here.
        command.on_started(::getpid());
        seen = nlohmann::json::parse(slurp(root.path(".kestrine/change/journal.json")));
        seen["copy"] = slurp(root.path(".kestrine/change/package.json"));
        seen["run"] = nlohmann::json::parse(slurp(root.path(".kestrine/change/run.json")));
        // The run ends with the root fully at 2.0.0. The files read above therefore show the state
        // before it: the copied manifest must still say "^1.0.0".
        installed(root, "2.0.0", "2.0.0");
        return exited(0);
    });
    const InstallResult result = install_package(root.context(runner), "@tavrin/agent", "2.0.0");
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(seen["change"], "install");
    EXPECT_EQ(seen["package"], "@tavrin/agent");
    EXPECT_EQ(seen["target"], "2.0.0");
    EXPECT_EQ(seen["declared_before"], "^1.0.0");
    EXPECT_EQ(seen["version_before"], "1.0.0");
    EXPECT_EQ(seen["pending_backup"], "1.0.0");
    EXPECT_EQ(seen["service"]["pid"], ::getpid());
    EXPECT_EQ(seen["service"]["boot"], boot_id());
    EXPECT_EQ(seen["copy"], manifest("^1.0.0"));
    EXPECT_EQ(seen["files"]["bun.lockb"], nullptr);
    EXPECT_EQ(seen["run"]["pid"], ::getpid());
    // A pid can be given to a new process once its owner has ended, so the start time is recorded
    // with it to tell the two apart.
    EXPECT_EQ(seen["run"]["start"], identify_process(::getpid())->start);
    EXPECT_FALSE(journal_left(root));
    // The version named as pending_backup in the journal becomes the backup record once the change
    // has succeeded: 1.0.0, the version replaced, and not 2.0.0.
    EXPECT_EQ(slurp(root.path("backups/tavrin-agent.json")), backup_record_text("@tavrin/agent", "1.0.0"));
}

// In each case bun add exits with 3 after leaving its own kind of damage. The expected calls show
// whether a frozen re-sync was needed, and the checks on disk show that node_modules is back as it
// was, with neither a journal nor a backup record left.
TEST(Journal, AFailedRunPutsNodeModulesBackToo) {
    struct Case {
        const char* what;
        bool declared_before;  ///< agent 1.0.0 declared and unpacked before
        std::function<void(const TempRoot&)> failed_run;
        std::vector<std::string> calls;
        std::string unpacked_after;
    };
    const std::string add = "bun add @tavrin/agent@2.0.0", sync = "bun install --frozen-lockfile";
    const std::vector<Case> cases = {
        {"a postinstall that failed removed the package", true,
         [](const TempRoot& r) { fs::remove_all(r.path("node_modules/@tavrin/agent")); }, {add, sync}, "1.0.0"},
        {"the new version unpacked, then killed", true, [](const TempRoot& r) { unpack(r, "2.0.0"); }, {add, sync}, "1.0.0"},
        {"half-written entries are removed", true,
         [](const TempRoot& r) {
             // One leftover lies at the top of node_modules and one inside the scope's directory,
             // so both levels have to be searched. The agent itself stays at 1.0.0 here, yet a
             // re-sync is expected: the leftovers alone are enough to call for it.
             r.write("node_modules/.old-1f2e/package.json", "{}");
             r.write("node_modules/@tavrin/.bun-tmp-33137ab1/dist/index.js", "");
         },
         {add, sync}, "1.0.0"},
        {"nothing changed: nothing more is run", true, [](const TempRoot&) {}, {add}, "1.0.0"},
        {"a package unpacked but never declared is removed", false, [](const TempRoot& r) { unpack(r, "2.0.0"); },
         {add, sync}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        if (c.declared_before) installed(root, "^1.0.0", "1.0.0");
        else root.write("package.json", "{}");
        ScriptedRunner runner;
        runner.on("bun", "add", does([&] { c.failed_run(root); }, exited(3, "error: postinstall script exited with 3\n")));
        // When nothing was declared before, this step does nothing, so the stray 2.0.0 in the last
        // case has to be removed by the service itself and not by the re-sync.
        runner.on("bun", "install", does(
                                        [&] {
                                            // The frozen re-sync unpacks what the lockfile says.
                                            if (c.declared_before) unpack(root, "1.0.0");
                                        },
                                        exited(0)));
        const InstallResult result = install_package(root.context(runner), "@tavrin/agent", "2.0.0");
        EXPECT_FALSE(result.success);
        // The answer carries the error of the run that failed, even though a re-sync that
        // succeeded came after it.
        EXPECT_EQ(result.message, "bun add failed: error: postinstall script exited with 3\n");
        EXPECT_EQ(nlohmann::json(result.error_kind), "failed");
        EXPECT_EQ(runner.calls, c.calls);
        EXPECT_EQ(unpacked(root), c.unpacked_after);
        EXPECT_FALSE(fs::exists(root.path("node_modules/.old-1f2e")));
        EXPECT_FALSE(fs::exists(root.path("node_modules/@tavrin/.bun-tmp-33137ab1")));
        EXPECT_FALSE(journal_left(root));
        EXPECT_FALSE(fs::exists(root.path("backups/tavrin-agent.json")));
    }
}

// What belongs in node_modules is decided by what the root declares, not by what was there before
// the change. The helper was missing and has to stay once the re-sync brings it; the hook and
// left-pad were added by the failed run and have to go.
TEST(Journal, TheReSyncKeepsWhatTheRootDeclaresAndDropsWhatTheFailedRunAdded) {
    TempRoot root;
    installed(root, "^1.0.0", "1.0.0");
    // Declared and locked, but missing from node_modules before the change.
    root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^1.0.0","@tavrin/helper":"0.1.0"}})");
    root.write("bun.lock", lockfile("^1.0.0", "1.0.0") + "\"@tavrin/helper\": [\"@tavrin/helper@0.1.0\", \"\", {}, \"x\"],\n");
    ScriptedRunner runner;
    runner.on("bun", "add", does(
                                [&] {
                                    unpack(root, "2.0.0");
                                    // One extra package sits under a scope that also holds wanted
                                    // packages, the other directly in node_modules. Removing the
                                    // whole scope would take the agent with it, and looking only
                                    // at the top level would miss the hook.
                                    root.write("node_modules/@tavrin/hook/package.json", R"({"version":"1.0.0"})");
                                    root.write("node_modules/left-pad/package.json", R"({"version":"1.3.0"})");
                                },
                                exited(3, "error: postinstall script from \"@tavrin/hook\" exited with 3\n")));
    runner.on("bun", "install", does(
                                    [&] {
                                        // The scripted re-sync only adds files, so the two extra
                                        // packages cannot disappear through it.
                                        unpack(root, "1.0.0");
                                        root.write("node_modules/@tavrin/helper/package.json", R"({"version":"0.1.0"})");
                                    },
                                    exited(0)));
    EXPECT_FALSE(install_package(root.context(runner), "@tavrin/agent", "2.0.0").success);
    EXPECT_EQ(unpacked(root), "1.0.0");
    EXPECT_TRUE(fs::exists(root.path("node_modules/@tavrin/helper/package.json")));
    EXPECT_FALSE(fs::exists(root.path("node_modules/@tavrin/hook")));
    EXPECT_FALSE(fs::exists(root.path("node_modules/left-pad")));
}

/// Leaves the journal of an install of agent 2.0.0 over 1.0.0 that was cut
/// short after `cut_at` did its part, as a killed service would.
void interrupted_install(const TempRoot& root, const std::function<void(const TempRoot&)>& cut_at) {
    // The order is what makes this an interruption: the root files are kept while they still say
    // 1.0.0, the journal is written from them, and only then does `cut_at` change the root. Were
    // it to run earlier, the journal would hold the changed files as the state to go back to.
    installed(root, "^1.0.0", "1.0.0");
    const Context& context = root.context();
    const RootFiles kept(context);
    // The values stand in the order change, package, target, declared range before, version before
    // and pending backup. The range and the version differ, "^1.0.0" against "1.0.0", and the last
    // one is the version to be recorded if the change turns out to be complete.
    ChangeJournal journal(context, {"install", "@tavrin/agent", "2.0.0", "^1.0.0", "1.0.0", "1.0.0"}, kept);
    // A fatal assertion in a helper ends the helper and marks the test as failed, but the calling
    // test goes on.
    ASSERT_EQ(journal.error(), "");
    cut_at(root);
    // The journal stays: ChangeJournal removes nothing when dropped.
}

// The next change concerns another package and its scripted bun add does nothing, so whatever
// happens to the agent, its manifest entry or its record comes from the recovery. A root that is
// wholly at the target is committed and gets its record; one that got only part of the way goes
// back to "^1.0.0" with 1.0.0 unpacked.
TEST(Recovery, AnInterruptedChangeIsFinishedOrUndoneBeforeTheNextOne) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> cut_at;
        std::vector<std::string> calls;  ///< before the next change's own run
        std::string declared_after;
        std::string unpacked_after;
        std::string record_after;
    };
    const std::string sync = "bun install --frozen-lockfile";
    const std::string record = backup_record_text("@tavrin/agent", "1.0.0");
    const std::vector<Case> cases = {
        {"the run had completed: committed, with its record", [](const TempRoot& r) { installed(r, "2.0.0", "2.0.0"); },
         {}, manifest("2.0.0"), "2.0.0", record},
        {"the lockfile written, the manifest not yet: undone",
         [](const TempRoot& r) {
             r.write("bun.lock", lockfile("2.0.0", "2.0.0"));
             unpack(r, "2.0.0");
         },
         {sync}, manifest("^1.0.0"), "1.0.0", ""},
        {"cut short while unpacking: undone",
         [](const TempRoot& r) {
             // Moves the old package aside while the new one is still under a temporary name, so
             // neither version stands in its place. The re-sync has to bring 1.0.0 back and both
             // kinds of leftover have to be cleared.
             fs::rename(r.path("node_modules/@tavrin/agent"), r.path("node_modules/.old-77aa"));
             r.write("node_modules/@tavrin/.bun-tmp-33137ab1/package.json", "{}");
         },
         {sync}, manifest("^1.0.0"), "1.0.0", ""},
        {"everything written but the package's main file: undone",
         [](const TempRoot& r) {
             // Manifest, lockfile and the package's own package.json all say 2.0.0, as in the
             // committed case. The missing main file is the one difference, so comparing versions
             // alone would wrongly commit this change.
             installed(r, "2.0.0", "2.0.0");
             fs::remove(r.path("node_modules/@tavrin/agent/dist/index.js"));
         },
         {sync}, manifest("^1.0.0"), "1.0.0", ""},
        {"cut short before the run changed anything", [](const TempRoot&) {}, {}, manifest("^1.0.0"), "1.0.0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        interrupted_install(root, c.cut_at);
        // The two files share the ".tmp-" prefix but not their fate: the staged record in backups
        // is cleared, while the one in the root itself is kept. The name is not enough to allow a
        // removal; the place counts too.
        root.write("backups/.tmp-abc123def4", "half a record");
        root.write(".tmp-notes", "an operator's file that only looks temporary");
        ScriptedRunner runner;
        runner.on("bun", "install", does([&] { unpack(root, "1.0.0"); }, exited(0)));
        runner.on("bun", "add", ends_ok());
        const InstallResult next = install_package(root.context(runner), "@tavrin/helper", "1.0.0");
        EXPECT_TRUE(next.success) << next.message;
        std::vector<std::string> calls = c.calls;
        calls.push_back("bun add @tavrin/helper@1.0.0");
        EXPECT_EQ(runner.calls, calls);
        EXPECT_EQ(slurp(root.path("package.json")), c.declared_after);
        EXPECT_EQ(unpacked(root), c.unpacked_after);
        EXPECT_EQ(slurp(root.path("backups/tavrin-agent.json")), c.record_after);
        EXPECT_FALSE(fs::exists(root.path("node_modules/.old-77aa")));
        EXPECT_FALSE(fs::exists(root.path("backups/.tmp-abc123def4")));
        EXPECT_TRUE(fs::exists(root.path(".tmp-notes")));
        EXPECT_FALSE(journal_left(root));
    }
}

TEST(Recovery, AJournalCutShortBeforeItWasWholeIsOnlyRemoved) {
    TempRoot root;
    installed(root, "^1.0.0", "1.0.0");
    // There is a partial manifest copy but no journal.json. Putting this copy back would destroy a
    // good package.json, so the manifest has to stay as it is and no re-sync may run.
    root.write(".kestrine/change/package.json", "{\"half");
    // The record the change staged before its journal took its name.
    root.write("backups/.tmp-abc123def4", "half a record");
    ScriptedRunner runner;
    runner.on("bun", "add", ends_ok());
    EXPECT_TRUE(install_package(root.context(runner), "@tavrin/helper", "1.0.0").success);
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"bun add @tavrin/helper@1.0.0"}));
    EXPECT_EQ(slurp(root.path("package.json")), manifest("^1.0.0"));
    EXPECT_FALSE(journal_left(root));
    EXPECT_FALSE(fs::exists(root.path("backups/.tmp-abc123def4")));
}

// Here package.json is a link into conf/a, and restoring it means writing through that link. If
// the way no longer leads to where it led when the file was kept, the recovery must refuse before
// it runs or writes anything: the outside file stays as it was and the journal remains.
TEST(Recovery, ALinkedRootFileIsPutBackOnlyWhereItLedWhenKept) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot& root, const fs::path& elsewhere)> meddle;
    };
    const std::vector<Case> cases = {
        {"a directory on the link's way swapped for a link elsewhere",
         [](const TempRoot& r, const fs::path& elsewhere) {
             // The link's own text stays "conf/a/package.json", but one of its directories now
             // leads outside the root. Comparing the link text with the journal would not notice
             // this.
             fs::rename(r.path("conf/a"), r.path("conf/a-old"));
             fs::create_directory_symlink(elsewhere, r.path("conf/a"));
         }},
        {"a journal whose link text is not the root's and says nothing of where it led",
         [](const TempRoot& r, const fs::path& elsewhere) {
             // Here the disk is left alone and the journal is altered: its link text names the
             // outside file, and the entry that would say where the link led is gone.
             auto journal = nlohmann::json::parse(slurp(r.path(".kestrine/change/journal.json")));
             journal["files"]["package.json"]["link"] = (elsewhere / "package.json").string();
             journal["files"]["package.json"].erase("path");
             r.write(".kestrine/change/journal.json", journal.dump());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root, outside;
        outside.write("package.json", "not the root's");
        installed(root, "^1.0.0", "1.0.0");
        root.write("conf/a/package.json", manifest("^1.0.0"));
        fs::remove(root.path("package.json"));
        root.symlink("conf/a/package.json", "package.json");
        interrupted_install(root, [](const TempRoot&) {});
        // The manifest now says 2.0.0 while 1.0.0 is unpacked, which gives the recovery something
        // to put back. This has to come before the meddling: in the first case conf/a afterwards
        // leads to the outside directory, and the write would land there.
        root.write("conf/a/package.json", manifest("2.0.0"));
        c.meddle(root, outside.path());
        ScriptedRunner runner;
        runner.on("bun", "install", ends_ok());
        runner.on("bun", "add", ends_ok());
        const InstallResult next = install_package(root.context(runner), "@tavrin/helper", "1.0.0");
        EXPECT_FALSE(next.success);
        EXPECT_TRUE(next.message.find("the journal's link for package.json leads elsewhere now") != std::string::npos)
            << next.message;
        EXPECT_EQ(slurp(outside.path("package.json")), "not the root's");
        EXPECT_TRUE(runner.calls.empty());
        EXPECT_TRUE(journal_left(root));
    }
}

// A recovery that fails must not be forgotten or passed over. Install and rollback both refuse
// with the same reason while the journal stays, listing still answers, and a later change tries
// the recovery again and goes ahead once it works.
TEST(Recovery, UntilARecoveryWorksEveryChangeSaysWhyAndReportsGoOn) {
    TempRoot root;
    interrupted_install(root, [](const TempRoot& r) { fs::remove_all(r.path("node_modules/@tavrin/agent")); });
    ScriptedRunner runner;
    runner.on("bun", "install", ends(exited(1, "error: ConnectionRefused downloading @tavrin/agent\n")));
    runner.on("bun", "add", ends_ok());
    const Context context = root.context(runner);
    // The reason names the interrupted install and not the change that was asked for, and ends
    // with the re-sync's error without its final line break.
    const std::string why =
        "The install root needs recovery: the install of @tavrin/agent 2.0.0 could not be undone: bun install "
        "--frozen-lockfile exited with status 1: error: ConnectionRefused downloading @tavrin/agent";
    // The refusal is about the root, whatever the failed re-sync said about the registry.
    const InstallResult install = install_package(context, "@tavrin/helper", "1.0.0");
    EXPECT_EQ(install.message, why);
    EXPECT_EQ(nlohmann::json(install.error_kind), "restore_failed");
    const RollbackResult rollback = rollback_package(context, "@tavrin/agent");
    EXPECT_EQ(rollback.message, why);
    EXPECT_EQ(nlohmann::json(rollback.error_kind), "restore_failed");
    EXPECT_TRUE(journal_left(root));
    EXPECT_EQ(list_packages(context).size(), 0u) << "the package is gone until it is put back";
    // Only the new change's own run is ruled out. Re-syncs may appear among the calls, since a
    // refused change may have tried the recovery first.
    EXPECT_EQ(std::count(runner.calls.begin(), runner.calls.end(), "bun add @tavrin/helper@1.0.0"), 0);

    // The registry is back: the next change recovers, then runs.
    runner.on("bun", "install", does([&] { unpack(root, "1.0.0"); }, exited(0)));
    EXPECT_TRUE(install_package(context, "@tavrin/helper", "1.0.0").success);
    EXPECT_FALSE(journal_left(root));
    EXPECT_EQ(unpacked(root), "1.0.0");
}

// The root is wholly at 2.0.0, a state that would be committed if its service were dead. The owner
// therefore has to be checked before the state is judged, or a change still under way would be
// finished by someone else.
TEST(Recovery, AJournalOfAnotherLiveServiceIsLeftAlone) {
    TempRoot root;
    interrupted_install(root, [](const TempRoot& r) { installed(r, "2.0.0", "2.0.0"); });
    // Written, as it says, by a process that still runs: the one that
    // started this test.
    auto doc = nlohmann::json::parse(slurp(root.path(".kestrine/change/journal.json")));
    const auto parent = identify_process(::getppid());
    ASSERT_TRUE(parent);
    // Pid, start time and boot id are replaced together, because they identify a process only as a
    // set: a living pid with another start time or boot would be a different process.
    doc["service"] = {{"pid", parent->pid}, {"start", parent->start}, {"boot", parent->boot}};
    root.write(".kestrine/change/journal.json", doc.dump());
    ScriptedRunner runner;
    const InstallResult next = install_package(root.context(runner), "@tavrin/helper", "1.0.0");
    EXPECT_EQ(next.message, "The install root needs recovery: the install of @tavrin/agent 2.0.0 of pid " +
                                std::to_string(parent->pid) + " is still under way");
    EXPECT_EQ(nlohmann::json(next.error_kind), "restore_failed");
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(journal_left(root));
}

/// A process that holds the install root's lock, until it ends or the test
/// does.
class Holder {
public:
    /// Forks; the child runs `hold` and touches the returned file once it
    /// holds the lock.
    Holder(const TempRoot& root, const std::function<void(const std::string& lock_dir, const std::string& ready)>& hold) {
        // The lock is taken on a directory, which has to exist before the fork because the shell
        // in the child opens it without creating it.
        root.mkdir(InstallRootLock::kLockFileName);
        const std::string ready = root.path("holding").string();
        pid_ = ::fork();
        // A holder is not meant to return. If it does, the child leaves through _exit, so that it
        // neither goes on with the rest of the test nor runs the parent's exit handlers.
        if (pid_ == 0) {
            hold(root.path(InstallRootLock::kLockFileName).string(), ready);
            ::_exit(127);
        }
        // Waits at most 200 times 50 ms, about 10 s, for the child to say that it holds the lock.
        // Running out of time is not reported here, so a test that depends on the holder checks
        // running() itself.
        for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fs::remove(ready);
    }
    ~Holder() {
        // Calling running() first collects a child that has already ended, so no signal goes to a
        // pid that may belong to another process by now. A child that was just killed is then
        // waited for, which keeps it from staying behind as a zombie.
        if (running()) ::kill(pid_, SIGKILL);
        if (!reaped_) ::waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool running() {
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
        // second answer comes only once, so it is remembered; later calls must not wait for the
        // same pid again.
        if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

/// Another live service in the middle of a change: it holds the service
/// lock and the run lock.
void live_service(const TempRoot& root, const std::string&, const std::string& ready) {
    const InstallRootLock lock(root.context());
    // Without the lock the function returns and the child exits, so the ready file never appears
    // and the holder counts as not running.
    if (lock.fd() < 0) return;
    std::ofstream held(ready);
    held.close();
    // The loop keeps `lock` in scope until the process is killed, since pause returns after a
    // handled signal. Its destructor is never reached; the kernel drops the lock with the process.
    for (;;) ::pause();
}

/// What is left of a dead service's run: a package manager holding the run
/// lock through the descriptor it inherited, running `script` after it.
std::function<void(const TempRoot&, const std::string&, const std::string&)> run_left_behind(const std::string& script) {
    return [script](const TempRoot&, const std::string& lock_dir, const std::string& ready) {
        // The arguments after the script become $0, $1 and $2, so $1 is the lock directory and $2
        // the ready file. The lock belongs to the open file behind descriptor 9, which later
        // children inherit, and it lasts until the last process holding that descriptor has closed
        // it or ended.
        const std::string text = "exec 9<\"$1\" && flock 9 && " + script;
        ::execl("/bin/sh", "sh", "-c", text.c_str(), "sh", lock_dir.c_str(), ready.c_str(), static_cast<char*>(nullptr));
    };
}

TEST(Recovery, AtStartUpOnlyWhatIsLeftOfADeadServicesRunIsEnded) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&, const std::string&, const std::string&)> hold;
        bool recovered;  ///< and the holder ended
    };
    // The third script answers TERM by starting a background sleep of 3 s and exiting at once. The
    // sleep inherits descriptor 9, so the lock outlives the process that was ended, and the
    // recovery has to wait for the lock itself and not just for that process.
    const std::vector<Case> cases = {
        {"a live service holds the root: it goes on, and recovery is put off", live_service, false},
        {"a package manager left behind holds it: ended, then recovered",
         run_left_behind("touch \"$2\" && exec sleep 30"), true},
        {"one that leaves a process holding it as it dies: waited for, then recovered",
         run_left_behind("trap '(sleep 3) & exit 0' TERM; touch \"$2\"; while :; do sleep 0.1; done"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        interrupted_install(root, [](const TempRoot&) {});
        Holder holder(root, [&](const std::string& lock_dir, const std::string& ready) { c.hold(root, lock_dir, ready); });
        ASSERT_TRUE(holder.running());
        ScriptedRunner runner;
        recover_at_start(root.context(runner));
        // One flag covers both outcomes: either the journal is gone and the holder has ended, or
        // both are still there. A journal removed beside a live service would fail, and so would a
        // holder ended without a recovery.
        EXPECT_EQ(journal_left(root), !c.recovered);
        EXPECT_EQ(holder.running(), !c.recovered);
    }
}

TEST(Recovery, AChangeWaitsForALiveServiceAndNeverEndsIt) {
    TempRoot root;
    interrupted_install(root, [](const TempRoot&) {});
    Holder holder(root, [&](const std::string& lock_dir, const std::string& ready) { live_service(root, lock_dir, ready); });
    ScriptedRunner runner;
    Context context = root.context(runner);
    // The short limit keeps the test quick and shows up in the message as 0.3 s. The lock is
    // waited for before the interrupted change is touched, so giving up leaves the journal in
    // place and runs nothing.
    context.lock_timeout = std::chrono::milliseconds(300);
    const InstallResult result = install_package(context, "@tavrin/helper", "1.0.0");
    EXPECT_EQ(result.message, "Failed to run bun add: gave up waiting for another package-manager run after 0.3 s");
    EXPECT_TRUE(holder.running());
    EXPECT_TRUE(journal_left(root));
    EXPECT_TRUE(runner.calls.empty());
}

TEST(Rollback, GoesBackFromTheKeptLockfileWithoutTheRegistry) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> since;  ///< what happened after the install
        ProcessOutcome frozen;
        std::vector<std::string> calls;
        std::string manifest_after = manifest("1.0.0");
    };
    const std::string frozen = "bun install --frozen-lockfile", add = "bun add @tavrin/agent@1.0.0";
    // In the second case the text after the opening brace is pushed back to make room for a "name"
    // key, which gives {"name":"x","dependencies":{"@tavrin/agent":"2.0.0"}}. The rollback may
    // change only the agent's range in it; putting the old manifest back whole would lose the
    // name.
    const std::vector<Case> cases = {
        {"nothing since: from the cache, without the registry", [](const TempRoot&) {}, exited(0), {frozen}},
        {"the root changed since: merged into it, still from the cache",
         [](const TempRoot& r) { r.write("package.json", manifest("2.0.0").substr(0, 1) + R"("name":"x",)" + manifest("2.0.0").substr(1)); },
         exited(0), {frozen}, R"({"name":"x","dependencies":{"@tavrin/agent":"1.0.0"}})"},
        {"the cache cannot do it: the registry is asked", [](const TempRoot&) {},
         exited(1, "error: lockfile had changes, but lockfile is frozen\n"),
         {frozen, frozen, add}},  // the failed try is put back and re-synced first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        installed(root, "1.0.0", "1.0.0");
        ScriptedRunner runner;
        runner.on("bun", "add", does([&] { installed(root, "2.0.0", "2.0.0"); }, exited(0)));
        const Context context = root.context(runner);
        // A real install comes first because the rollback lives on what it leaves behind: the
        // record of 1.0.0 and the lockfile kept with it. Its calls are cleared below so that only
        // the rollback's are compared.
        ASSERT_TRUE(install_package(context, "@tavrin/agent", "2.0.0").success);
        c.since(root);
        runner.calls.clear();
        // The first `bun install --frozen-lockfile` is the try from the
        // cache; any later one re-syncs the root as it was, which works.
        int frozen_runs = 0;
        // The package is unpacked even when the first try is scripted to fail, so a failed try
        // leaves node_modules changed. The counter is read before it is raised: call 0 gives the
        // case's outcome, later ones succeed.
        runner.on("bun", "install", [&](const ChildCommand&) {
            unpack(root, "1.0.0");
            return frozen_runs++ == 0 ? c.frozen : exited(0);
        });
        runner.on("bun", "add", does([&] { installed(root, "1.0.0", "1.0.0"); }, exited(0)));
        const RollbackResult result = rollback_package(context, "@tavrin/agent");
        // Comparing the whole answer as text also pins the field names and the nulls. The keys
        // stand in alphabetical order because the JSON library sorts them by default.
        EXPECT_EQ(nlohmann::json(result).dump(),
                  R"({"changed":true,"current_version":"1.0.0","error_kind":null,"installed_version":"1.0.0",)"
                  R"("message":"Rolled back @tavrin/agent",)"
                  R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":true})");
        EXPECT_EQ(runner.calls, c.calls);
        // In the merged case "name" has to stay ahead of "dependencies". Parsing and dumping with
        // the library's default sorted objects would swap them, so this also checks that the
        // manifest's own key order is kept.
        EXPECT_EQ(slurp(root.path("package.json")), c.manifest_after);
        // The scripted bun install does not write bun.lock, so in the cases that end without a bun
        // add the 1.0.0 lockfile can only have been put back by the rollback itself.
        EXPECT_EQ(slurp(root.path("bun.lock")), lockfile("1.0.0", "1.0.0"));
        EXPECT_EQ(unpacked(root), "1.0.0");
        EXPECT_FALSE(journal_left(root));
    }
}

}  // namespace
}  // namespace kestrine::testing
