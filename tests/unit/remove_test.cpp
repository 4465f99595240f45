// Remove with the package manager scripted: what it answers, what it
// records so that a rollback puts the package back, what a failed run puts
// back, and how a remove that was cut short is finished or undone.
#include "ops/remove.h"
#include "ops/rollback.h"
#include "recording_disk.h"
#include "scripted_runner.h"
#include "service/answers.h"
#include "store/backup.h"
#include "store/baseline.h"
#include "store/change_journal.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrine::testing {
namespace {

namespace fs = std::filesystem;

// The scoped name turns into one flat file name in the two paths below: the @ goes and the slash
// becomes a dash, so @tavrin/agent is kept under tavrin-agent.json.
constexpr const char* kAgent = "@tavrin/agent";
constexpr const char* kRecord = "backups/tavrin-agent.json";
constexpr const char* kBaseline = ".kestrine/baselines/tavrin-agent.json";

/// The root manifest: @tavrin/other ^1.0.0, and agent at `agent` when given.
std::string manifest(const std::optional<std::string>& agent) {
    // A one-pair list whose first item is a string becomes a JSON object, not an array. Objects
    // dump with sorted keys, so agent comes before other in the text whatever the order of
    // insertion, and the byte comparisons below rely on that.
    nlohmann::json deps = {{"@tavrin/other", "^1.0.0"}};
    if (agent) deps[kAgent] = *agent;
    return nlohmann::json{{"dependencies", deps}}.dump();
}

/// The text lockfile as the package manager writes it: the root's ranges,
/// then what they resolve to. Agent is declared at `range` when given, and
/// resolved at `version` when given (as a dependency of other's when the
/// root does not declare it).
std::string lockfile(const std::optional<std::string>& range, const std::optional<std::string>& version) {
    // The text is not strict JSON, since entries end in trailing commas. Whoever reads it has to
    // accept those.
    std::string text = "{\n  \"lockfileVersion\": 2,\n  \"workspaces\": {\n    \"\": {\n      \"dependencies\": {\n";
    if (range) text += "        \"@tavrin/agent\": \"" + *range + "\",\n";
    text += "        \"@tavrin/other\": \"^1.0.0\",\n      },\n    },\n  },\n  \"packages\": {\n";
    // Range and version are separate so that a case can resolve agent without declaring it:
    // lockfile(nullopt, "1.2.0") has no agent line under the root's dependencies but still has one
    // under packages.
    if (version) text += "    \"@tavrin/agent\": [\"@tavrin/agent@" + *version + "\", \"\", {}, \"sha512-a\"],\n";
    return text + "    \"@tavrin/other\": [\"@tavrin/other@1.0.0\", \"\", {}, \"sha512-o\"],\n  }\n}\n";
}

void unpack(const TempRoot& root, const std::string& version) {
    // The raw string stops inside the version's quotes and the last piece closes them, so "1.2.0"
    // gives {"name":"@tavrin/agent","version":"1.2.0"}.
    root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":")" + version + R"("})");
    root.write("node_modules/@tavrin/agent/dist/index.js", "module.exports = '" + version + "';\n");
}

std::string unpacked(const TempRoot& root) {
    const fs::path manifest = root.path("node_modules/@tavrin/agent/package.json");
    // An empty string stands for a package that is not on disk, which lets a case expect "" after
    // a completed remove.
    return fs::exists(manifest) ? nlohmann::json::parse(slurp(manifest)).value("version", "") : "";
}

/// Agent declared at ^1.0.0 and resolved and unpacked at 1.2.0, other at
/// 1.0.0, agent's baseline recorded, and a record of an earlier install.
void installed(const TempRoot& root) {
    root.write("package.json", manifest("^1.0.0"));
    root.write("bun.lock", lockfile("^1.0.0", "1.2.0"));
    unpack(root, "1.2.0");
    root.write("node_modules/@tavrin/other/package.json", R"({"name":"@tavrin/other","version":"1.0.0"})");
    int error = 0;
    // An ASSERT in a helper returns from the helper only. The calling test goes on with a
    // half-made root, so look at this failure first when later checks fail too.
    ASSERT_TRUE(record_baseline(root.context(), kAgent, error)) << error;
    // 0.9.0 differs from the 1.2.0 on disk on purpose: afterwards the record shows whether a
    // remove rewrote it (1.2.0) or left it alone (0.9.0).
    root.write(kRecord, backup_record_text(kAgent, "0.9.0"));
}

/// What `bun remove @tavrin/agent` does to the root when the root declares
/// it and nothing else loads it.
void take_out(const TempRoot& root) {
    root.write("package.json", manifest(std::nullopt));
    root.write("bun.lock", lockfile(std::nullopt, std::nullopt));
    // Agent's baseline is left in place here, as is the record. When a test finds either one
    // changed, remove_package did it and not the scripted package manager.
    fs::remove_all(root.path("node_modules/@tavrin/agent"));
}

// Wraps an action that has no use for the command line as a scripted step. Action and outcome are
// held by value, so the step can run more than once, but what the action itself captures by
// reference must outlive the runner's use of it.
ScriptedRunner::Step does(std::function<void()> what, ProcessOutcome outcome) {
    return [what = std::move(what), outcome = std::move(outcome)](const ChildCommand&) {
        what();
        return outcome;
    };
}

// Each row prepares a root, scripts what bun does to it, and checks the whole answer along with
// the commands run, the journal seen during the run, the record, the baseline and the manifest.
// Two calls outside the table then cover an invalid name and a missing install root, where no
// command may run.
TEST(Remove, AnswersRecordsAndPutsBack) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> before;
        std::optional<std::function<void(const TempRoot&)>> run;  ///< what `bun remove` does; none: not there
        ProcessOutcome run_ends;
        std::string result;  ///< without packageName (always agent's)
        std::vector<std::string> calls;
        nlohmann::json pending;  ///< the journal's pending_backup during the run
        std::string record_after;
        bool baseline_after;
        std::string manifest_after;
    };
    // The second command is the re-sync that follows a restored root: putting back package.json
    // and bun.lock does not bring back the files that the failed run deleted from node_modules.
    const std::string remove = "bun remove @tavrin/agent", sync = "bun install --frozen-lockfile";
    const std::string earlier = backup_record_text(kAgent, "0.9.0");
    const std::vector<Case> cases = {
        {"declared and unpacked: removed, the version on disk recorded, its baseline gone", installed, take_out, exited(0),
         R"({"changed":true,"error_kind":null,"installed_version":null,"message":"Removed @tavrin/agent","previous_version":"1.2.0","success":true})",
         {remove}, "1.2.0", backup_record_text(kAgent, "1.2.0"), false, manifest(std::nullopt)},
        {"declared with its files missing: removed, the version the lockfile resolves recorded",
         [](const TempRoot& r) {
             // The files go only after the full setup, so the lockfile still resolves agent to
             // 1.2.0. The answer's previous_version can come neither from the declared range
             // ^1.0.0 nor from the earlier record's 0.9.0.
             installed(r);
             fs::remove_all(r.path("node_modules/@tavrin/agent"));
         },
         take_out, exited(0),
         R"({"changed":true,"error_kind":null,"installed_version":null,"message":"Removed @tavrin/agent","previous_version":"1.2.0","success":true})",
         {remove}, "1.2.0", backup_record_text(kAgent, "1.2.0"), false, manifest(std::nullopt)},
        {"neither declared nor unpacked: nothing runs, nothing changes",
         [](const TempRoot& r) {
             // There is no lockfile and no node_modules here, only a leftover record. It must
             // still say 0.9.0 afterwards, since a remove that changes nothing has nothing to
             // record.
             r.write("package.json", manifest(std::nullopt));
             r.write(kRecord, backup_record_text(kAgent, "0.9.0"));
         },
         take_out, exited(0),
         R"({"changed":false,"error_kind":null,"installed_version":null,"message":"@tavrin/agent is not installed","previous_version":null,"success":true})",
         {}, nullptr, earlier, false, manifest(std::nullopt)},
        {"bun fails once it took the package out: the root is put back, the record kept", installed, take_out,
         exited(1, "error: EACCES writing node_modules\n"),
         R"({"changed":false,"error_kind":"failed","installed_version":"1.2.0","message":"bun remove failed: error: EACCES writing node_modules\n","previous_version":"1.2.0","success":false})",
         {remove, sync}, "1.2.0", earlier, true, manifest("^1.0.0")},
        {"bun is not there", installed, std::nullopt, exited(0),
         R"j({"changed":false,"error_kind":"failed","installed_version":"1.2.0","message":"Failed to run bun remove: No such file or directory (os error 2)","previous_version":"1.2.0","success":false})j",
         {remove}, "1.2.0", earlier, true, manifest("^1.0.0")},
        {"not declared, but loaded by another package: it stays, nothing is recorded",
         [](const TempRoot& r) {
             // The manifest and lockfile are overwritten after the full setup, so agent stays
             // unpacked and resolved while the root no longer declares it. The scripted run does
             // nothing and exits with 0, which shows that a clean exit alone does not count as a
             // removal.
             installed(r);
             r.write("package.json", manifest(std::nullopt));
             r.write("bun.lock", lockfile(std::nullopt, "1.2.0"));
         },
         [](const TempRoot&) {}, exited(0),
         R"({"changed":false,"error_kind":null,"installed_version":"1.2.0","message":"@tavrin/agent is not declared by the install root; it stays in node_modules, where other packages load it","previous_version":"1.2.0","success":true})",
         {remove}, nullptr, earlier, true, manifest(std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        c.before(root);
        ScriptedRunner runner;
        nlohmann::json pending;
        // Without a scripted step the command cannot start. The row still expects it among the
        // calls, but expects no re-sync after it, because a command that never ran left nothing to
        // repair.
        if (c.run) {
            runner.on("bun", "remove", [&](const ChildCommand&) {
                // The journal has to be read from inside the run, because it is gone by the time
                // remove_package returns. A pending_backup of null means that this remove will not
                // write a record.
                pending = nlohmann::json::parse(slurp(root.path(".kestrine/change/journal.json")))["pending_backup"];
                (*c.run)(root);
                return c.run_ends;
            });
        } else {
            pending = "1.2.0";  // nothing ran to look at the journal
        }
        // Brings back the files that take_out deleted, as a frozen install from the restored
        // lockfile would. Of the rows, only the one where bun fails after taking the package out
        // gets here.
        runner.on("bun", "install", does([&] { unpack(root, "1.2.0"); }, exited(0)));
        nlohmann::json result = remove_package(root.context(runner), kAgent);
        EXPECT_EQ(result["packageName"], kAgent);
        // The name is checked once and dropped, which keeps the expected texts short. Keys dump in
        // sorted order, so comparing whole strings is stable and also catches a field that was
        // added or lost.
        result.erase("packageName");
        EXPECT_EQ(result.dump(), c.result);
        EXPECT_EQ(runner.calls, c.calls);
        // When nothing ran, no step looked at the journal, and there is nothing to compare.
        if (!c.calls.empty()) EXPECT_EQ(pending, c.pending);
        EXPECT_EQ(slurp(root.path(kRecord)), c.record_after);
        EXPECT_EQ(fs::exists(root.path(kBaseline)), c.baseline_after);
        EXPECT_EQ(slurp(root.path("package.json")), c.manifest_after);
        // Success, failure and no change end alike: a journal left behind would make the next
        // change try to finish or undo this one.
        EXPECT_FALSE(fs::exists(root.path(".kestrine/change")));
    }

    // A name that is not a registry package name is refused before anything
    // is looked at or run.
    TempRoot root;
    // Agent is fully installed here, so an empty call list comes from the refused name and not
    // from an empty root.
    installed(root);
    ScriptedRunner runner;
    EXPECT_EQ(nlohmann::json(remove_package(root.context(runner), "git@example.com:u/r")).dump(),
              R"({"changed":false,"error_kind":"invalid","installed_version":null,"message":"Invalid package name: git@example.com:u/r",)"
              R"("packageName":"git@example.com:u/r","previous_version":null,"success":false})");
    EXPECT_TRUE(runner.calls.empty());

    // Without an install root nothing is installed, and nothing is made.
    Context missing = root.context(runner);
    // Only the copied context points at the absent directory. The check that it is still absent
    // afterwards catches a journal or lock that creates its parent directories before looking.
    missing.install_root = root.path("missing").string();
    EXPECT_EQ(remove_package(missing, kAgent).message, "@tavrin/agent is not installed");
    EXPECT_FALSE(fs::exists(root.path("missing")));
    EXPECT_TRUE(runner.calls.empty());
}

// Checks the order of the steps on disk, which decides what a crash leaves behind. The journal
// must be in place before bun runs, and it may go only once the record is written and the baseline
// deleted; otherwise a crash in between would lose the version to roll back to.
TEST(Remove, TheRecordLastsBeforeTheJournalGoes) {
    TempRoot root;
    installed(root);
    RecordingDisk disk(root.path().string());
    ScriptedRunner children;
    // Wraps the scripted runner so that child runs land in the same timeline as the disk's
    // operations. Without it the journal and the record could not be ordered against the run.
    TimelineRunner runner(children, disk);
    children.on("bun", "remove", does([&] { take_out(root); }, exited(0)));
    Context context = root.context(runner);
    context.disk = &disk;
    ASSERT_TRUE(remove_package(context, kAgent).success);
    std::string timeline;
    // Only used in the failure message, to show the whole sequence next to the pair that is out of
    // order.
    for (const std::string& step : disk.timeline) timeline += "  " + step + "\n";
    const std::string run = "run bun remove @tavrin/agent", journal_gone = "remove .kestrine/change/journal.json";
    // How each step is made to last is the transaction's own (see its
    // tests); a remove's steps come in the transaction's order.
    const std::vector<std::pair<std::string, std::string>> order = {
        {"rename .kestrine/change/journal.json", run},
        {run, "syncfs ."},
        {"syncfs .", "rename backups/tavrin-agent.json"},
        {"rename backups/tavrin-agent.json", journal_gone},
        {"remove .kestrine/baselines/tavrin-agent.json", journal_gone},
    };
    for (const auto& [first, second] : order) {
        SCOPED_TRACE(first + " before " + second + "\n" + timeline);
        // Both steps must exist before their positions are compared, so a step that never happened
        // is reported as missing and not as misplaced.
        ASSERT_TRUE(disk.has(first));
        ASSERT_TRUE(disk.has(second));
        EXPECT_LT(disk.at(first), disk.at(second));
    }
}

// Removes agent, changes the root or leaves it as it was, then rolls back. An untouched root gets
// its kept files back through a frozen install, while a root that has changed has the exact
// version added to it, so that the later change survives.
TEST(Remove, RollbackPutsBackWhatWasRemoved) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> since;  ///< what happened after the remove
        nlohmann::json declared_after;                ///< rollbackTarget's forecast
        std::vector<std::string> calls;
        std::string manifest_after;
        std::string lockfile_after;
    };
    const std::vector<Case> cases = {
        {"nothing since: the kept root files, from the cache without the registry", [](const TempRoot&) {}, "^1.0.0",
         {"bun install --frozen-lockfile"}, manifest("^1.0.0"), lockfile("^1.0.0", "1.2.0")},
        {"the root moved on since: the registry is asked for the version removed",
         [](const TempRoot& r) { r.write("package.json", R"({"name":"x",)" + manifest(std::nullopt).substr(1)); }, "1.2.0",
         {"bun add @tavrin/agent@1.2.0"}, R"({"name":"x","dependencies":{"@tavrin/other":"^1.0.0","@tavrin/agent":"1.2.0"}})",
         lockfile("1.2.0", "1.2.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        installed(root);
        ScriptedRunner runner;
        runner.on("bun", "remove", does([&] { take_out(root); }, exited(0)));
        const Context context = root.context(runner);
        ASSERT_TRUE(remove_package(context, kAgent).success);
        // The second row drops the manifest's opening brace and puts {"name":"x", in front, so the
        // file no longer matches what the remove left behind.
        c.since(root);
        // The forecast is read before the rollback and compared with what the rollback then does:
        // it declares ^1.0.0 when the kept files return, and 1.2.0 when the package is added anew.
        const nlohmann::json target = read_rollback_target(context, kAgent);
        EXPECT_EQ(target["version"], "1.2.0");
        EXPECT_EQ(target["declared"], nullptr);
        EXPECT_EQ(target["declared_after"], c.declared_after);

        // Forgets the bun remove of the setup, so the expected calls hold only what the rollback
        // ran.
        runner.calls.clear();
        // Both commands are scripted in both rows, so taking the wrong way shows up in the list of
        // calls and not as a command that could not start.
        runner.on("bun", "install", does([&] { unpack(root, "1.2.0"); }, exited(0)));
        runner.on("bun", "add", does(
                                    [&] {
                                        const std::string m = slurp(root.path("package.json"));
                                        // Cuts the two closing braces and adds agent before
                                        // closing again: ..."@tavrin/other":"^1.0.0"}} becomes
                                        // ..."@tavrin/other":"^1.0.0","@tavrin/agent":"1.2.0"}}.
                                        // Agent lands after other, which manifest() with its
                                        // sorted keys cannot produce, so the row spells out its
                                        // text.
                                        root.write("package.json", m.substr(0, m.size() - 2) + R"(,"@tavrin/agent":"1.2.0"}})");
                                        root.write("bun.lock", lockfile("1.2.0", "1.2.0"));
                                        unpack(root, "1.2.0");
                                    },
                                    exited(0)));
        // The previous version is "unknown" because agent was not on disk when the rollback began.
        EXPECT_EQ(nlohmann::json(rollback_package(context, kAgent)).dump(),
                  R"({"changed":true,"current_version":"1.2.0","error_kind":null,"installed_version":"1.2.0",)"
                  R"("message":"Rolled back @tavrin/agent","packageName":"@tavrin/agent","previous_version":"unknown","success":true})");
        EXPECT_EQ(runner.calls, c.calls);
        EXPECT_EQ(slurp(root.path("package.json")), c.manifest_after);
        EXPECT_EQ(slurp(root.path("bun.lock")), c.lockfile_after);
        EXPECT_EQ(unpacked(root), "1.2.0");
        // The remove deleted the baseline, so finding one here means that the rollback recorded it
        // again.
        EXPECT_TRUE(fs::exists(root.path(kBaseline)));
    }

    // A record that no remove wrote does not make an undeclared package one
    // to roll back.
    TempRoot root;
    // The record alone looks like one that a remove leaves. The rollback must tell the two apart,
    // and the forecast must agree with it by naming no version.
    root.write("package.json", manifest(std::nullopt));
    root.write(kRecord, backup_record_text(kAgent, "1.0.0"));
    ScriptedRunner runner;
    const RollbackResult result = rollback_package(root.context(runner), kAgent);
    EXPECT_EQ(result.message, "Package not installed");
    EXPECT_EQ(nlohmann::json(read_rollback_target(root.context(), kAgent))["version"], nullptr);
    EXPECT_TRUE(runner.calls.empty());
}

// Builds the journal of a remove by hand, brings the root to the point where the process died, and
// lets an unrelated remove find it. The interrupted remove is committed only when manifest,
// lockfile and node_modules all show agent gone; if one of them still has it, the kept root files
// return and a frozen install re-syncs.
TEST(Remove, AnInterruptedRemoveIsFinishedOrUndoneBeforeTheNextChange) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> cut_at;
        std::vector<std::string> calls;
        std::string manifest_after;
        std::string unpacked_after;
        bool recorded;  ///< the record says 1.2.0 and the baseline is gone
    };
    const std::string sync = "bun install --frozen-lockfile";
    const std::vector<Case> cases = {
        {"the run had completed: committed, with its record", take_out, {}, manifest(std::nullopt), "", true},
        {"the last package removed, the lockfile deleted: committed",
         [](const TempRoot& r) {
             // With no dependencies left there is no lockfile to consult, so its absence must
             // count as agent being gone and not as an unfinished write.
             r.write("package.json", "{}");
             fs::remove(r.path("bun.lock"));
             fs::remove_all(r.path("node_modules/@tavrin"));
         },
         {}, "{}", "", true},
        {"the manifest and lockfile written, the package still there: undone",
         [](const TempRoot& r) {
             // Both root files already say that agent is gone, but its directory remains, so the
             // run had not finished.
             r.write("package.json", manifest(std::nullopt));
             r.write("bun.lock", lockfile(std::nullopt, std::nullopt));
         },
         {sync}, manifest("^1.0.0"), "1.2.0", false},
        {"the lockfile written, not yet the manifest: undone",
         [](const TempRoot& r) {
             // The reverse of the row above: the lockfile and node_modules have lost agent, but
             // the manifest still declares it.
             r.write("bun.lock", lockfile(std::nullopt, std::nullopt));
             fs::remove_all(r.path("node_modules/@tavrin/agent"));
         },
         {sync}, manifest("^1.0.0"), "1.2.0", false},
        {"the package gone before the root files were written: undone", [](const TempRoot& r) {
             // The root files still equal the kept ones, so the undo has only node_modules to
             // repair, through the frozen install.
             fs::remove_all(r.path("node_modules/@tavrin/agent"));
         },
         {sync}, manifest("^1.0.0"), "1.2.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        installed(root);
        {
            // Must come before cut_at, since these are the copies that an undo puts back.
            const RootFiles kept(root.context());
            // The values agree with what installed() set up, the range ^1.0.0 and the version
            // 1.2.0. They go by position, so a change to the order of ChangeIntent's members has
            // to be followed here.
            ChangeIntent intent{"remove", kAgent, "", "^1.0.0", "1.2.0", "1.2.0"};
            const ChangeJournal journal(root.context(), intent, kept);
            // If the journal was not written there is nothing to recover, and the checks below
            // would fail for a misleading reason.
            ASSERT_EQ(journal.error(), "");
            // The scope ends right after this without a commit, as if the process had stopped. The
            // journal stays on disk for the next change to find.
            c.cut_at(root);
        }
        ScriptedRunner runner;
        runner.on("bun", "install", does([&] { unpack(root, "1.2.0"); }, exited(0)));
        // The next change, whatever it is, deals with the journal first.
        const RemoveResult next = remove_package(root.context(runner), "@tavrin/helper");
        EXPECT_TRUE(next.success) << next.message;
        EXPECT_EQ(next.message, "@tavrin/helper is not installed");
        EXPECT_EQ(runner.calls, c.calls);
        EXPECT_EQ(slurp(root.path("package.json")), c.manifest_after);
        EXPECT_EQ(unpacked(root), c.unpacked_after);
        // A committed remove replaces the earlier record with 1.2.0, while an undone one leaves
        // the 0.9.0 that installed() wrote.
        EXPECT_EQ(slurp(root.path(kRecord)), backup_record_text(kAgent, c.recorded ? "1.2.0" : "0.9.0"));
        EXPECT_EQ(fs::exists(root.path(kBaseline)), !c.recorded);
        // After an undo there is no removed version even though a record exists, because the 0.9.0
        // record does not come from a remove.
        EXPECT_EQ(removed_version(root.context(), kAgent), c.recorded ? std::optional<std::string>("1.2.0") : std::nullopt);
        EXPECT_FALSE(fs::exists(root.path(".kestrine/change")));
    }
}

}  // namespace
}  // namespace kestrine::testing
