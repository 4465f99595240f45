// A failed package-manager run leaves the install root as it was, the backup
// record moves only with the installed version, and a stop starts nothing
// new.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;

const std::string kManifest = R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})";
const std::string kLock = "lock declaring @tavrin/agent 1.0.0\n";
const std::string kRecord = "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"0.9.0\"\n}";

nlohmann::json result_of(const std::string& line) { return nlohmann::json::parse(line).at("result"); }

/// A package manager whose add rewrites the root files the way bun does
/// before it fails (declaring what it did not install), and whose re-sync
/// does what `sync` says.
std::string failing_add(const std::string& how_it_fails, const std::string& sync = "exit 0") {
    return "case \"$1\" in\n"
           "add) printf '{\"dependencies\":{\"@tavrin/agent\":\"^2.0.0\"}}' > package.json\n"
           "     printf 'lock declaring 2.0.0' > bun.lock\n"
           "     printf 'lock' > bun.lockb\n"
           "     " + how_it_fails + ";;\n"
           "install) " + sync + ";;\n"
           "esac";
}

TEST(Contained, AFailedRunThatRewroteTheRootIsPutBackAndResynced) {
    struct Case {
        std::string method, params, bun, message, kind;
    };
    const std::string agent = R"({"packageName":"@tavrin/agent")";
    const std::vector<Case> cases = {
        {"install", agent + R"(,"version":"2.0.0"})", failing_add("echo 'error: ENOSPC' >&2; exit 1"),
         "bun add failed: error: ENOSPC\n", "failed"},
        {"update", agent + "}", failing_add("echo 'error: 404' >&2; exit 1"), "bun add failed: error: 404\n", "failed"},
        {"rollback", agent + "}", failing_add("printf 'killed' >&2; kill -9 $$"),
         "bun add failed: bun add was killed by signal 9 (SIGKILL)\nkilled", "killed"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.add_fake("bun", c.bun);
        box.set_env("KESTRINE_LOG", "warn");
        box.write_file("package.json", kManifest);
        box.write_file("bun.lock", kLock);
        box.write_file("backups/tavrin-agent.json", kRecord);
        RunResult r = box.run(request("1", c.method, c.params));
        ASSERT_EQ(r.lines().size(), 1u) << r.err;
        const auto result = result_of(r.lines()[0]);
        EXPECT_EQ(result["success"], false) << c.method;
        EXPECT_EQ(result["message"], c.message) << c.method;
        EXPECT_EQ(result["error_kind"], c.kind) << c.method;
        EXPECT_EQ(read_file(box.root() / "package.json"), kManifest) << c.method;
        EXPECT_EQ(read_file(box.root() / "bun.lock"), kLock) << c.method;
        EXPECT_FALSE(fs::exists(box.root() / "bun.lockb")) << "a lockfile the root did not have is removed";
        EXPECT_EQ(read_file(box.root() / "backups/tavrin-agent.json"), kRecord) << c.method;
        const auto calls = box.calls();
        ASSERT_EQ(calls.size(), 2u) << c.method;
        EXPECT_EQ(calls[1], "bun|/opt/kestrine|install|--frozen-lockfile");
        EXPECT_NE(r.err.find("WARN kestrine_core: Restored the install root after a failed run"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ERROR kestrine_core: " + c.message.substr(0, 20)), std::string::npos) << r.err;
        for (const auto& entry : fs::directory_iterator(box.root())) {
            EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << entry.path();
        }
    }
}

TEST(Contained, LinkedRootFilesArePutBackWhereTheyLeadAndStayLinks) {
    // As bun does it: the manifest is written through its link, the
    // lockfile is written beside and renamed over its link.
    const std::string bun = "case \"$1\" in\n"
                            "add) printf '{\"dependencies\":{\"@tavrin/agent\":\"^2.0.0\"}}' > package.json\n"
                            "     printf 'lock declaring 2.0.0' > .lock.tmp && mv .lock.tmp bun.lock\n"
                            "     echo 'error: ENOSPC' >&2; exit 1;;\n"
                            "esac";
    struct Case {
        const char* what;
        bool outside;  ///< the targets lie outside the install root
    };
    for (const Case& c : {Case{"linked inside the root", false}, Case{"linked outside the root", true}}) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.add_fake("bun", bun);
        const fs::path conf = c.outside ? box.base() / "managed" : box.root() / "conf";
        fs::create_directories(conf);
        std::ofstream(conf / "package.json") << kManifest;
        std::ofstream(conf / "bun.lock") << kLock;
        const std::string manifest_link = c.outside ? (conf / "package.json").string() : "conf/package.json";
        const std::string lock_link = c.outside ? (conf / "bun.lock").string() : "conf/bun.lock";
        fs::create_symlink(manifest_link, box.root() / "package.json");
        fs::create_symlink(lock_link, box.root() / "bun.lock");
        RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"));
        ASSERT_EQ(r.lines().size(), 1u) << r.err;
        EXPECT_EQ(result_of(r.lines()[0])["message"], "bun add failed: error: ENOSPC\n");
        EXPECT_EQ(result_of(r.lines()[0])["error_kind"], "failed");
        ASSERT_TRUE(fs::is_symlink(box.root() / "package.json"));
        ASSERT_TRUE(fs::is_symlink(box.root() / "bun.lock"));
        EXPECT_EQ(fs::read_symlink(box.root() / "package.json").string(), manifest_link);
        EXPECT_EQ(fs::read_symlink(box.root() / "bun.lock").string(), lock_link);
        EXPECT_EQ(read_file(conf / "package.json"), kManifest);
        EXPECT_EQ(read_file(conf / "bun.lock"), kLock);
        EXPECT_EQ(box.calls().back(), "bun|/opt/kestrine|install|--frozen-lockfile");
    }
}

TEST(Contained, WhatCannotBeRestoredIsSaidInTheMessageAndLogged) {
    Sandbox box;
    box.add_fake("bun", failing_add("echo 'error: ENOSPC' >&2; exit 1", "echo 'error: lockfile had changes' >&2; exit 1"));
    box.write_file("package.json", kManifest);
    box.write_file("bun.lock", kLock);
    RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"));
    ASSERT_EQ(r.lines().size(), 1u) << r.err;
    const std::string reason = "bun install --frozen-lockfile exited with status 1: error: lockfile had changes";
    EXPECT_EQ(result_of(r.lines()[0])["message"],
              "bun add failed: error: ENOSPC\n; the install root could not be restored: " + reason);
    EXPECT_EQ(result_of(r.lines()[0])["error_kind"], "restore_failed");
    EXPECT_NE(r.err.find("ERROR kestrine_core: The install root could not be restored after a failed run: " + reason),
              std::string::npos) << r.err;
    // The files are back even though node_modules could not follow them.
    EXPECT_EQ(read_file(box.root() / "package.json"), kManifest);
    EXPECT_EQ(read_file(box.root() / "bun.lock"), kLock);
}

TEST(Contained, AFailureThatChangedNothingRunsNothingMore) {
    Sandbox box;
    box.add_fake("bun", "echo 'error: registry down' >&2; exit 1");
    box.write_file("package.json", kManifest);
    box.write_file("bun.lockb", "binary lock");
    RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})") +
                          request("2", "update", R"({"packageName":"@tavrin/agent"})"));
    ASSERT_EQ(r.lines().size(), 2u) << r.err;
    EXPECT_EQ(box.calls(), (std::vector<std::string>{"bun|/opt/kestrine|add|@tavrin/agent@2.0.0",
                                                     "bun|/opt/kestrine|add|@tavrin/agent"}));
    EXPECT_EQ(r.err.find("Restored"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(box.root() / "bun.lockb"), "binary lock");
}

TEST(Contained, TheRecordMovesOnlyWithTheInstalledVersion) {
    struct Case {
        std::string name, bun;
        bool record_replaced;
    };
    const std::vector<Case> cases = {
        {"upgrade", R"(printf '{"dependencies":{"@tavrin/agent":"^2.0.0"}}' > package.json)", true},
        {"failed install", "echo 'error: 404' >&2; exit 1", false},
        {"reinstall of the same version", "exit 0", false},
        {"retry of an install that had finished", R"(printf '{"dependencies":{"@tavrin/agent":"^1.0.0"}}' > package.json)", false},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.add_fake("bun", c.bun);
        box.set_env("KESTRINE_LOG", "debug");
        box.write_file("package.json", kManifest);
        box.write_file("backups/tavrin-agent.json", kRecord);
        RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"));
        ASSERT_EQ(r.lines().size(), 1u) << r.err;
        const std::string replaced = "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}";
        EXPECT_EQ(read_file(box.root() / "backups/tavrin-agent.json"), c.record_replaced ? replaced : kRecord) << c.name;
        EXPECT_EQ(r.err.find("Created backup for @tavrin/agent@1.0.0") != std::string::npos, c.record_replaced) << c.name;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(box.root() / "backups")) ++entries;
        EXPECT_EQ(entries, 1u) << c.name << ": no record is left half-made";
    }
}

TEST(Contained, FailuresLeaveATrace) {
    Sandbox box;
    box.add_fake("bun", R"(printf '{"dependencies":{"@tavrin/agent":"^2.0.0"}}' > package.json)");
    box.set_env("KESTRINE_LOG", "warn");
    box.write_file("package.json", kManifest);
    box.write_file("backups", "a file where the directory should be");
    RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent"})"));
    EXPECT_NE(r.out.find(R"("success":false)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ERROR kestrine_core: Failed to run bun add: could not stage the backup record of @tavrin/agent: "
                         "Not a directory (os error 20)"),
              std::string::npos) << r.err;

    Sandbox rollback;
    rollback.add_fake("bun", "echo 'error: no such version' >&2; exit 1");
    rollback.write_file("package.json", kManifest);
    rollback.write_file("backups/tavrin-agent.json", kRecord);
    RunResult failed = rollback.run(request("1", "rollback", R"({"packageName":"@tavrin/agent"})"));
    EXPECT_NE(failed.err.find(R"(ERROR kestrine_core: bun add failed: error: no such version\n package=@tavrin/agent)"),
              std::string::npos) << failed.err;
}

TEST(Contained, AStopDuringUpdateAllStartsNothingNew) {
    Sandbox box;
    // The first run is told to stop while it works, and finishes anyway.
    box.add_fake("bun", "kill -TERM $PPID; sleep 0.3; exit 0");
    box.set_env("KESTRINE_LOG", "warn");
    for (const char* name : {"a", "b", "c"}) {
        box.write_file(std::string("node_modules/@tavrin/") + name + "/package.json", "{}");
    }
    box.write_file("package.json", R"({"dependencies":{"@tavrin/a":"1.0.0","@tavrin/b":"^1.1.0","@tavrin/c":"2.0.0"}})");
    RunResult r = box.run(request("1", "updateAll") + request("2", "list"));
    ASSERT_EQ(r.lines().size(), 1u) << r.err;
    const auto results = result_of(r.lines()[0]);
    ASSERT_EQ(results.size(), 3u) << results;
    const auto calls = box.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string first = calls[0].substr(calls[0].rfind('|') + 1);
    std::size_t stopped = 0;
    for (const auto& result : results) {
        if (result["success"] == true) continue;
        ++stopped;
        EXPECT_EQ(result["message"], "Not updated: the service is stopping");
        EXPECT_EQ(result["error_kind"], "stopped");
        EXPECT_EQ(result["version"], "unknown");
        EXPECT_TRUE(result["previous_version"].is_string()) << result;
    }
    EXPECT_EQ(stopped, 2u) << results;
    EXPECT_NE(r.err.find("WARN kestrine_core: Stop requested: waiting for the running child to finish; a second signal ends it"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("program=bun"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pid="), std::string::npos) << r.err;
}

TEST(Contained, AStopDuringAFailedRunLetsThePutBackFinishAndASecondLeavesTheJournal) {
    struct Case {
        const char* what;
        std::string sync;  ///< the re-sync
        std::string message;
        std::string kind;
        bool journal_stays;
    };
    const std::vector<Case> cases = {
        // The failed run exited by itself: the one stop did not end it.
        {"one stop: the put-back is part of the change and finishes", "exit 0", "bun add failed: ", "failed", false},
        {"a second stop ends the re-sync", "kill -TERM $PPID; sleep 5",
         "bun add failed: ; the install root could not be restored: bun install --frozen-lockfile was killed by signal 15",
         "restore_failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.add_fake("bun", failing_add("kill -TERM $PPID; sleep 0.3; exit 1", c.sync));
        box.set_env("KESTRINE_LOG", "warn");
        box.write_file("package.json", kManifest);
        box.write_file("bun.lock", kLock);
        RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"));
        ASSERT_EQ(r.lines().size(), 1u) << r.err;
        EXPECT_EQ(result_of(r.lines()[0])["message"], c.message);
        EXPECT_EQ(result_of(r.lines()[0])["error_kind"], c.kind);
        EXPECT_EQ(read_file(box.root() / "package.json"), kManifest);
        EXPECT_EQ(read_file(box.root() / "bun.lock"), kLock);
        EXPECT_EQ(box.calls().size(), 2u) << "the re-sync runs";
        EXPECT_EQ(std::filesystem::exists(box.root() / ".kestrine/change/journal.json"), c.journal_stays);
    }
}

TEST(Contained, AServiceStartedWithAnOpenUmaskStillAcceptsTheRootItWrote) {
    Sandbox box;
    // bun writes a new manifest, as it does, with the umask it inherits.
    box.add_fake("bun", R"(rm -f package.json; printf '{"dependencies":{"@tavrin/agent":"^2.0.0"}}' > package.json)");
    box.write_file("package.json", kManifest);
    RunOptions options;
    options.prelude = "umask 000";
    options.epilogue = "stat -c %a /opt/kestrine/package.json";
    RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})") +
                              request("2", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"),
                          options);
    ASSERT_EQ(r.lines().size(), 2u) << r.err;
    for (const std::string& line : r.lines()) EXPECT_NE(line.find(R"("success":true)"), std::string::npos) << line;
    EXPECT_EQ(r.epilogue, "644\n");
}

}  // namespace
}  // namespace kestrine::testing
