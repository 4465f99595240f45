// Why a change failed, as a word a program can act on: derived from what the
// package manager printed and what the service itself knows.
#include "service/answers.h"
#include "change/error_kind.h"
#include "ops/install.h"
#include "ops/rollback.h"
#include "root/root_lock.h"
#include "ops/update.h"
#include "scripted_runner.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrine::testing {
namespace {

// Checks the error kind at two levels: first the classifier alone, fed with text as the package
// manager prints it, then whole install, update and rollback calls whose scripted `bun` succeeds,
// fails, is killed or is missing. The last two tests cover a run whose end is unknown and a lock
// that is not released in time. Kinds are compared as the words that appear in JSON, with "null"
// standing for no error, so that the tables can hold plain strings.
std::string kind_text(ErrorKind kind) { return nlohmann::json(kind).is_null() ? "null" : nlohmann::json(kind).get<std::string>(); }

// What bun 1.4.5 wrote on standard error, against a local registry.
TEST(ErrorKinds, FromWhatThePackageManagerPrinted) {
    // The shape of a line decides, not a number or word within it. `error: GET ... - 404` gives
    // `not_found` and the same line with 500 gives `network`, but `something - 404` and `404
    // tests: passed` come from scripts and count for nothing. A line about a failed postinstall
    // script wins over an earlier 404, so that pair gives `failed`. Text that matches no known
    // shape, or no text, is also `failed`.
    const struct {
        const char* what;
        const char* err;
        const char* kind;
    } cases[] = {
        {"add: no such package", "Resolving dependencies\nResolved, downloaded and extracted [1]\n"
                                 "error: GET http://127.0.0.1:4873/@tavrin%2fmissing - 404\n", "not_found"},
        {"add: no such version", "error: No version matching \"9.9.9\" found for specifier \"@tavrin/probe\" (but package exists)\n"
                                 "error: @tavrin/probe@9.9.9 failed to resolve\n", "not_found"},
        {"add: no such tag", "error: Package \"@tavrin/probe\" with tag \"nightly\" not found, but package exists\n"
                             "error: @tavrin/probe@nightly failed to resolve\n", "not_found"},
        {"add: registry refuses connections", "Resolving dependencies\nResolved, downloaded and extracted [6]\n"
                                              "error: ConnectionRefused downloading package manifest @tavrin/probe\n", "network"},
        {"add: registry answers 500", "error: GET http://127.0.0.1:56987/@tavrin%2fprobe - 500\n", "network"},
        {"add: a dependency text bun cannot read", "error: unrecognised dependency format: tavrin/probe@@@\n", "invalid"},
        {"add: failing postinstall", "error: postinstall script from \"@tavrin/broken\" exited with 3\n", "failed"},
        {"add: a forbidden registry", "error: GET https://registry.example/@TAVRIN%2fprobe - 403\n", "failed"},
        {"add: a script's output is not bun's report", "npm ERR! 404 whatever\nsomething - 404\n"
                                                       "error: postinstall script from \"@tavrin/a\" exited with 1\n", "failed"},
        {"info: no such package", "\n404 Not Found: http://127.0.0.1:4873/@tavrin%2fmissing\n\n"
                                  " - '@tavrin/missing@latest' does not exist in this registry\n", "not_found"},
        {"info: registry refuses connections", "ConnectionRefused: view request failed to send\n", "network"},
        {"info: registry answers 500", "\n500 Internal Server Error: http://127.0.0.1:56987/@tavrin%2fprobe\n\n - internal\n", "network"},
        {"a script's own errors do not name the registry", "Error: health check timed out\nTypeError: DNS record missing\n"
                                                            "404 tests: passed\n"
                                                            "error: postinstall script from \"@tavrin/agent\" exited with 1\n",
         "failed"},
        {"a failing script outweighs what was printed before it",
         "error: GET http://r/@tavrin%2fb - 404\nerror: postinstall script from \"@tavrin/a\" exited with 1\n",
         "failed"},
        {"nothing printed", "", "failed"},
    };
    for (const auto& c : cases) {
        // The classifier sees only the printed text, so kinds that depend on how the process ended
        // are left to the next test.
        EXPECT_EQ(kind_text(classify_package_manager_error(c.err)), c.kind) << c.what;
    }
}

// For this kind of outcome, `code` carries the signal number instead of an exit status.
ProcessOutcome signaled(int signo) {
    ProcessOutcome o;
    o.kind = ProcessOutcome::Kind::Signaled;
    o.code = signo;
    return o;
}

// Here the kind may come from the name, the declaration, the record, the way the process ended or
// what it printed, so each case goes through a complete operation.
TEST(ErrorKinds, OfChangesThatDidNotSucceed) {
    const std::string declared = R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})";
    const std::string record = R"({"package":"@tavrin/agent","version":"0.9.0"})";
    const struct {
        const char* what;
        const char* method;  ///< install, update or rollback
        const char* name;
        std::optional<ProcessOutcome> add;  ///< absent: `bun` is not found
        // The record is always the one for `@tavrin/agent`. With it in place, the rollback of
        // `@tavrin/other` shows that `not_found` comes from the missing declaration.
        bool recorded;
        // The text "null" marks the case that succeeds; the check on `success` below relies on it.
        const char* kind;
    } cases[] = {
        {"succeeded", "install", "@tavrin/agent", exited(0), false, "null"},
        {"a refused name runs nothing", "install", "../agent", exited(0), false, "invalid"},
        {"a refused name, update", "update", "-x", exited(0), false, "invalid"},
        {"the registry lacks it", "install", "@tavrin/agent", exited(1, "error: GET http://r/@tavrin%2fagent - 404\n"), false,
         "not_found"},
        {"the registry is down", "update", "@tavrin/agent", exited(1, "error: ConnectionRefused downloading package manifest x\n"),
         false, "network"},
        {"bun is not there", "install", "@tavrin/agent", std::nullopt, false, "failed"},
        {"bun was killed by someone else", "install", "@tavrin/agent", signaled(9), false, "killed"},
        {"nothing recorded to roll back to", "rollback", "@tavrin/agent", exited(0), false, "no_backup"},
        {"a rollback that fails in bun", "rollback", "@tavrin/agent", exited(1, "error: GET http://r/x - 502\n"), true, "network"},
        {"a rollback of what is not declared", "rollback", "@tavrin/other", exited(0), true, "not_found"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.write("package.json", declared);
        if (c.recorded) root.write("backups/tavrin-agent.json", record);
        ScriptedRunner runner;
        // The lambda refers to the loop's current case, which is fine because the runner lives no
        // longer than one iteration. Without a step, `bun add` behaves as a program that cannot be
        // found.
        if (c.add) runner.on("bun", "add", [&](const ChildCommand&) { return *c.add; });
        // Scripted to succeed in every case, so that a re-sync, should one happen, cannot turn the
        // expected kind into `restore_failed`.
        runner.on("bun", "install", [](const ChildCommand&) { return exited(0); });
        const Context context = root.context(runner);
        // The operations are stored as JSON because they need not share a result type, while
        // `error_kind` and `success` are read the same way from each.
        nlohmann::json answer;
        if (std::string(c.method) == "install") answer = install_package(context, c.name, "2.0.0");
        if (std::string(c.method) == "update") answer = update_package(context, c.name);
        if (std::string(c.method) == "rollback") answer = rollback_package(context, c.name);
        EXPECT_EQ(answer["error_kind"].is_null() ? "null" : answer["error_kind"].get<std::string>(), c.kind)
            << c.what << ": " << answer.dump();
        // Ties the two members together: `success` is true exactly when there is no error kind.
        EXPECT_EQ(answer["success"], std::string(c.kind) == "null") << c.what;
    }
}

// A lost outcome differs from one that never started: the process ran and may have changed the
// root, so the restore has to happen although no exit status is known.
TEST(ErrorKinds, ARunWhoseEndIsUnknownIsAFailureThatRanAndIsPutBack) {
    TempRoot root;
    root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})");
    ScriptedRunner runner;
    runner.on("bun", "add", [&](const ChildCommand&) {
        // Moves the range from `^1.0.0` to `^2.0.0` before the outcome is lost, which gives the
        // restore something to undo.
        root.write("package.json", R"({"dependencies":{"@tavrin/agent":"^2.0.0"}})");
        ProcessOutcome lost;
        lost.kind = ProcessOutcome::Kind::Lost;
        lost.error = "No child processes (os error 10)";
        return lost;
    });
    // The re-sync after the restore needs this step. As it succeeds, the kind stays `failed` and
    // the message gets no note about the restore.
    runner.on("bun", "install", [](const ChildCommand&) { return exited(0); });
    const InstallResult result = install_package(root.context(runner), "@tavrin/agent", "2.0.0");
    EXPECT_EQ(result.message, "bun add failed: bun add ran, but how it ended is unknown: No child processes (os error 10)");
    EXPECT_EQ(kind_text(result.error_kind), "failed");
    // Compares with the exact text written at the start, not merely with an equivalent JSON
    // document.
    EXPECT_EQ(slurp(root.path("package.json")), R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})");
}

TEST(ErrorKinds, AChangeGivesUpWaitingForTheLockAfterItsTimeout) {
    TempRoot root;
    root.write("package.json", "{}");
    ScriptedRunner runner;
    // Would let the install succeed if it went ahead without the lock, so a failure below can only
    // come from the waiting.
    runner.on("bun", "add", [](const ChildCommand&) { return exited(0); });
    Context context = root.context(runner);
    // Keeps the lock until the end of the test, so the install below cannot get it however long it
    // waits.
    const InstallRootLock held(context);
    // A negative descriptor would mean that the lock was not taken, and the rest of the test would
    // then prove nothing.
    ASSERT_GE(held.fd(), 0);
    // Shortened only after the lock is held, to keep the test quick. The 200 ms show up as `0.2 s`
    // in the message.
    context.lock_timeout = std::chrono::milliseconds(200);
    const InstallResult result = install_package(context, "@tavrin/agent", "1.0.0");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Failed to run bun add: gave up waiting for another package-manager run after 0.2 s");
    EXPECT_EQ(kind_text(result.error_kind), "locked");
    // The lock is waited for before `bun` is started, so giving up leaves no call behind.
    EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace kestrine::testing
