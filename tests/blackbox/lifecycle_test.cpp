// install, update, updateAll, rollback and list through the real binary with
// a fake package manager.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrine::testing {
namespace {

// Records the argument as the root manifest would after a real add:
// "name@version" declares ^version, a bare name declares ^9.9.9.
const char* kFakeAdd = R"(arg="$2"
rest="${arg#@}"
case "$rest" in
  *@*) name="${arg%@*}"; ver="${arg##*@}";;
  *) name="$arg"; ver="9.9.9";;
esac
printf '{"dependencies":{"%s":"^%s"}}' "$name" "$ver" > package.json)";

// The caret is part of the test: answers and backup records give the bare version, so "^1.0.0"
// here must come back as "1.0.0" in previous_version.
const std::string kDeclared100 = R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})";

// Builds the whole answer line for an exact text comparison. The result is spliced in as raw JSON,
// so callers must write its keys in alphabetical order, with no spaces and with escapes as they
// appear on the wire. The id is put in quotes, so it suits string ids only.
std::string result_line(const std::string& id, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":)" + result + "}";
}

// With no version asked for, the message says "latest" while the version field is read back from
// the root manifest: the fake gets the bare name, declares ^9.9.9, and the answer gives 9.9.9.
// With nothing under node_modules, installed_version stays null although the install succeeded.
TEST(Install, NewPackageAtLatest) {
    Sandbox box;
    box.add_fake("bun", kFakeAdd);
    RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent"})"));
    // The fake rewrote the root manifest but unpacked nothing.
    EXPECT_EQ(r.lines(), (std::vector<std::string>{result_line(
                             "1", R"({"changed":true,"error_kind":null,"installed_version":null,)"
                                  R"("message":"Installed @tavrin/agent@latest","packageName":"@tavrin/agent",)"
                                  R"("previous_version":null,"success":true,"version":"9.9.9"})")}));
    // A recorded call is the program, its working directory and its arguments, joined by "|". The
    // directory is the path the service itself sees, not the host path that box.root() gives.
    EXPECT_EQ(box.calls(), (std::vector<std::string>{"bun|/opt/kestrine|add|@tavrin/agent"}));
    // A backup records the version being replaced. There was none, so not even the directory may
    // appear.
    EXPECT_FALSE(std::filesystem::exists(box.root() / "backups"));
}

// The old version comes from the root manifest alone, as no package is unpacked here. The fake
// replaces the entire manifest with ^2.0.0, so the 1.0.0 in the answer and in the record can only
// have been read before the add ran.
TEST(Install, OverAnInstalledVersionWritesTheBackupFirst) {
    Sandbox box;
    box.add_fake("bun", kFakeAdd);
    box.write_file("package.json", kDeclared100);
    // The line about the created backup is logged at DEBUG, so a higher level would hide it from
    // the checks below.
    box.set_env("KESTRINE_LOG", "debug");
    RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"));
    EXPECT_EQ(r.lines(), (std::vector<std::string>{result_line(
                             "1", R"({"changed":true,"error_kind":null,"installed_version":null,)"
                                  R"("message":"Installed @tavrin/agent@2.0.0","packageName":"@tavrin/agent",)"
                                  R"("previous_version":"1.0.0","success":true,"version":"2.0.0"})")}));
    // The file name is the package name without its "@" and with "/" turned into "-", so that a
    // scoped name needs no subdirectory. The text is compared whole, indentation and missing final
    // newline included.
    EXPECT_EQ(read_file(box.root() / "backups/tavrin-agent.json"),
              "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
    EXPECT_NE(r.err.find(" INFO kestrine_core: Installing @tavrin/agent@2.0.0\n"), std::string::npos);
    EXPECT_NE(r.err.find("DEBUG kestrine_core: Created backup for @tavrin/agent@1.0.0\n"), std::string::npos);
    EXPECT_NE(r.err.find(" INFO kestrine_core: Successfully installed @tavrin/agent@2.0.0\n"), std::string::npos);
}

// Only a string other than exactly "latest" is appended to the name. The match is case-sensitive,
// so "Latest" is passed on as a tag; the number 2 and null count as no version at all; an empty
// string is still a string and leaves a bare "@" at the end.
TEST(Install, VersionParameterShapesThePackageArgument) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("2.0.0")", "@tavrin/agent@2.0.0"}, {R"("latest")", "@tavrin/agent"},
        {R"("Latest")", "@tavrin/agent@Latest"}, {"2", "@tavrin/agent"},
        {"null", "@tavrin/agent"}, {R"("")", "@tavrin/agent@"}};
    Sandbox box;
    box.add_fake("bun", "exit 0");
    std::string input;
    // The version is pasted in as raw JSON, which is why the string cases carry their own quotes
    // and 2 and null do not. The requests can share one id because the test compares the recorded
    // calls, not the answers.
    for (const auto& [version, _] : cases) {
        input += request("v", "install", R"({"packageName":"@tavrin/agent","version":)" + version + "}");
    }
    box.run(input);
    std::vector<std::string> expected;
    // Requests are handled in the order they are sent, so the calls can be compared as one ordered
    // list.
    for (const auto& [_, argument] : cases) expected.push_back("bun|/opt/kestrine|add|" + argument);
    EXPECT_EQ(box.calls(), expected);
}

TEST(Install, FailureRows) {
    struct Case {
        std::string bun_body;  // empty: no bun on PATH
        // Compared with the raw answer line, so it is written as JSON text: a newline in the
        // output of bun is a backslash and an "n" here.
        std::string message;
        std::string kind;
    };
    // The message is built from stderr, with the signal put before it if one ended the run. An
    // exit status of 1 with no output leaves nothing after the colon. The byte \377 is not valid
    // UTF-8 and must arrive as the replacement character U+FFFD, or the answer would not be valid
    // JSON text.
    const std::vector<Case> cases = {
        {"", "Failed to run bun add: No such file or directory (os error 2)", "failed"},
        {"exit 1", "bun add failed: ", "failed"},
        {"printf 'error: not found\\n\\377' >&2; exit 1", "bun add failed: error: not found\\n\xEF\xBF\xBD", "failed"},
        // Not a signal the service sent.
        {"printf 'dying' >&2; kill -9 $$", "bun add failed: bun add was killed by signal 9 (SIGKILL)\\ndying", "killed"},
    };
    // Each row gets its own sandbox, so a backup or journal left by one failure can't be mistaken
    // for that of another.
    for (const Case& c : cases) {
        Sandbox box;
        if (!c.bun_body.empty()) box.add_fake("bun", c.bun_body);
        box.write_file("package.json", kDeclared100);
        // The shutdown after the failing install shows that the service outlives the failure: it
        // must still answer the second request.
        RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})") +
                              request("2", "shutdown"));
        ASSERT_EQ(r.lines().size(), 2u) << c.bun_body;
        // A failure that wrote nothing changed nothing.
        EXPECT_EQ(r.lines()[0],
                  result_line("1", R"({"changed":false,"error_kind":")" + c.kind +
                                       R"(","installed_version":null,"message":")" + c.message +
                                       R"(","packageName":"@tavrin/agent",)"
                                       R"("previous_version":"1.0.0","success":false,"version":"2.0.0"})"))
            << c.bun_body;
        // Twenty characters are enough to know the message and stop before any escaped newline,
        // which is written differently in JSON than in the log. For the "not found" row this looks
        // for "bun add failed: erro"; a shorter message is used whole.
        EXPECT_NE(r.err.find("ERROR kestrine_core: " + c.message.substr(0, 20)), std::string::npos) << r.err;
        // Nothing moved, so no record is due, none is left half-made, and
        // the change is over: no journal stays.
        EXPECT_FALSE(std::filesystem::exists(box.root() / "backups")) << c.bun_body;
        EXPECT_FALSE(std::filesystem::exists(box.root() / ".kestrine/change")) << c.bun_body;
    }
}

TEST(Install, CreatesAMissingInstallRootAndReportsOneItCannotCreate) {
    {
        Sandbox box;
        box.add_fake("bun", kFakeAdd);
        // The fake writes package.json into its working directory, so the install can only succeed
        // if the service has made the root again before starting bun.
        std::filesystem::remove_all(box.root());
        RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent"})"));
        EXPECT_NE(r.out.find(R"("success":true)"), std::string::npos) << r.out;
    }
    {
        Sandbox box;
        box.add_fake("bun", kFakeAdd);
        std::filesystem::remove_all(box.root());
        // A regular file where the root should be makes creating the directory fail with "File
        // exists", whatever user the test runs as.
        std::ofstream(box.root()) << "not a directory";
        RunResult r = box.run(request("1", "install", R"({"packageName":"@tavrin/agent"})"));
        // The message literal uses the delimiter x because its text contains a closing parenthesis
        // followed by a quote, which would end a plain raw string early. No version was asked for
        // and none was declared, so the version field falls back to "latest".
        EXPECT_EQ(r.lines(),
                  (std::vector<std::string>{result_line(
                      "1", R"({"changed":false,"error_kind":"failed","installed_version":null,)"
                           R"x("message":"Failed to create work directory: File exists (os error 17)",)x"
                           R"("packageName":"@tavrin/agent","previous_version":null,"success":false,)"
                           R"("version":"latest"})")}));
        EXPECT_TRUE(box.calls().empty());
    }
}

// A name that begins with "-" would reach bun as an option instead of a package, so it must be
// refused before a command is built. The three methods share the message and kind but keep their
// own fallbacks: install answers version "latest", update "unknown", and rollback gives "unknown"
// for both of its versions.
TEST(Lifecycle, OptionLikeNamesAreRefusedWithoutRunningAnything) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    // Declares "-g" on purpose. The answers still give no previous version, which shows that the
    // name is checked before the manifest is consulted.
    box.write_file("package.json", R"({"dependencies":{"-g":"1.0.0"}})");
    RunResult r = box.run(request("1", "install", R"({"packageName":"-g"})") +
                          request("2", "update", R"({"packageName":"--global"})") +
                          request("3", "rollback", R"({"packageName":"-g"})"));
    EXPECT_EQ(r.lines(), (std::vector<std::string>{
                             result_line("1", R"({"changed":false,"error_kind":"invalid","installed_version":null,)"
                                              R"("message":"Invalid package name: -g","packageName":"-g",)"
                                              R"("previous_version":null,"success":false,"version":"latest"})"),
                             result_line("2", R"({"changed":false,"error_kind":"invalid","installed_version":null,)"
                                              R"("message":"Invalid package name: --global","packageName":"--global",)"
                                              R"("previous_version":null,"success":false,"version":"unknown"})"),
                             result_line("3", R"({"changed":false,"current_version":"unknown","error_kind":"invalid",)"
                                              R"("installed_version":null,"message":"Invalid package name: -g",)"
                                              R"("packageName":"-g","previous_version":"unknown","success":false})"),
                         }));
    EXPECT_TRUE(box.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(box.root() / "backups"));
    EXPECT_NE(r.err.find("ERROR kestrine_core: Invalid package name: -g"), std::string::npos);
}

// Absent and null params are one error, and everything else without a string packageName is
// another, whether it is an array, a plain string, an empty object or a packageName of the wrong
// type. Both use -32602, the JSON-RPC code for invalid params.
TEST(Params, ConventionsForEveryPackageMethod) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Missing params"},
        {"null", "Missing params"},
        {"[]", "Missing packageName"},
        {R"("@tavrin/agent")", "Missing packageName"},
        {"{}", "Missing packageName"},
        {R"({"packageName":5})", "Missing packageName"},
        {R"({"name":"@tavrin/agent"})", "Missing packageName"},
    };
    Sandbox box;
    // A bun that would succeed makes the final check on the calls meaningful: a method that went
    // ahead despite bad params would leave a call behind.
    box.add_fake("bun", "exit 0");
    std::string input;
    std::vector<std::string> expected;
    // The method name doubles as the request id, so a mismatch in the long list of answers shows
    // which method gave it. A new method that takes a packageName belongs in this list.
    for (const std::string method : {"install", "update", "rollback", "verify"}) {
        for (const auto& [params, message] : cases) {
            input += request(method, method, params);
            expected.push_back(R"({"jsonrpc":"2.0","id":")" + method + R"(","error":{"code":-32602,"message":")" +
                               message + "\"}}");
        }
    }
    RunResult r = box.run(input);
    EXPECT_EQ(r.lines(), expected);
    EXPECT_TRUE(box.calls().empty());
}

// The requested version 1.0.0 is ignored and bun gets the bare name. The version in the answer
// depends on the outcome: the newly declared one after a success, "latest" if the run succeeded
// but the package is not declared, "unknown" if it failed.
TEST(Update, AlwaysTheBareNameAndTheVersionRules) {
    Sandbox box;
    // The two special names exit before the shared script is reached, so neither of them touches
    // package.json.
    box.add_fake("bun", R"(case "$2" in @tavrin/fails) echo broken >&2; exit 1;; @tavrin/undeclared) exit 0;; esac
)" + std::string(kFakeAdd));
    box.write_file("package.json", kDeclared100);
    // The requests share one root and their order matters: the first leaves a manifest that
    // declares only @tavrin/agent, so the other two find no previous version.
    RunResult r = box.run(request("1", "update", R"({"packageName":"@tavrin/agent","version":"1.0.0"})") +
                          request("2", "update", R"({"packageName":"@tavrin/fails"})") +
                          request("3", "update", R"({"packageName":"@tavrin/undeclared"})"));
    EXPECT_EQ(r.lines(), (std::vector<std::string>{
                             result_line("1", R"({"changed":true,"error_kind":null,"installed_version":null,)"
                                              R"("message":"Updated @tavrin/agent to 9.9.9",)"
                                              R"("packageName":"@tavrin/agent",)"
                                              R"("previous_version":"1.0.0","success":true,"version":"9.9.9"})"),
                             result_line("2", R"({"changed":false,"error_kind":"failed","installed_version":null,)"
                                              R"("message":"bun add failed: broken\n","packageName":"@tavrin/fails",)"
                                              R"("previous_version":null,"success":false,"version":"unknown"})"),
                             // A run that wrote nothing: a success that changed nothing.
                             result_line("3", R"({"changed":false,"error_kind":null,"installed_version":null,)"
                                              R"("message":"Updated @tavrin/undeclared to latest",)"
                                              R"("packageName":"@tavrin/undeclared",)"
                                              R"("previous_version":null,"success":true,"version":"latest"})"),
                         }));
    EXPECT_EQ(box.calls()[0], "bun|/opt/kestrine|add|@tavrin/agent");
}

// Unlike install, update does not create the root. The working directory is then missing when bun
// is to be started, which gives the same "No such file" text as a missing bun, although bun is
// present here.
TEST(Update, AMissingInstallRootIsSaidAsTheRunFindsIt) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    std::filesystem::remove_all(box.root());
    RunResult r = box.run(request("1", "update", R"({"packageName":"@tavrin/agent"})"));
    ASSERT_EQ(r.lines().size(), 1u) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.lines()[0])["result"]["message"], "Failed to run bun add: No such file or directory (os error 2)")
        << r.lines()[0];
    EXPECT_TRUE(box.calls().empty());
}

// The packages come from the directories under node_modules/@tavrin; an empty object as
// package.json is enough to be listed. The params of updateAll are ignored, so both requests
// update all three packages.
TEST(Update, AllListedPackagesOneFailureDoesNotStopTheRest) {
    Sandbox box;
    box.add_fake("bun", R"(case "$2" in @tavrin/b) exit 1;; esac)");
    for (const char* name : {"a", "b", "c"}) box.write_file(std::string("node_modules/@tavrin/") + name + "/package.json", "{}");
    RunResult r = box.run(request("1", "updateAll", R"("anything")") + request("2", "updateAll"));
    ASSERT_EQ(r.lines().size(), 2u);
    const auto results = nlohmann::json::parse(r.lines()[0])["result"];
    ASSERT_EQ(results.size(), 3u);
    const auto calls = box.calls();
    // Two requests times three packages: the failure of @tavrin/b must not cut either round short.
    ASSERT_EQ(calls.size(), 6u);
    for (std::size_t k = 0; k < 3; ++k) {
        // The order in which the directories are listed isn't fixed, so the name is taken from the
        // call itself: "bun|/opt/kestrine|add|@tavrin/b" gives "@tavrin/b". Result k must belong
        // to call k, and the first three calls are those of the first request.
        const std::string name = calls[k].substr(calls[k].rfind('|') + 1);
        EXPECT_EQ(results[k]["success"], name != "@tavrin/b") << name;
        // A default-constructed json is null, the error_kind of a success. Both branches are json
        // values so that the conditional has a single type.
        EXPECT_EQ(results[k]["error_kind"], name != "@tavrin/b" ? nlohmann::json() : nlohmann::json("failed")) << name;
    }
}

TEST(Update, AllWithNoPackagesRunsNothing) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    RunResult r = box.run(request("1", "updateAll"));
    EXPECT_EQ(r.lines(), (std::vector<std::string>{result_line("1", "[]")}));
    EXPECT_TRUE(box.calls().empty());
}

// The checks run in order: an undeclared package is "not_found" even if a record exists, and a
// record that is missing, unreadable or without a string version is "no_backup". Only then does
// bun run. After a success current_version is the version of the record, 1.4.2, even though this
// fake leaves ^2.0.0 in the manifest; after a failure it stays 2.0.0. A recorded "latest" is
// passed on as "@latest", where install would drop it.
TEST(Rollback, Outcomes) {
    const std::string record = "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.4.2\"\n}";
    struct Case {
        // An empty record means that no backup file is written for the case; the result is raw
        // JSON for result_line.
        std::string manifest, record, bun, result;
        std::vector<std::string> calls;
        std::string log = "";  ///< a line the log must hold
    };
    // No case unpacks anything, and none writes a root file (the fake bun
    // writes nothing), so none has changed anything.
    const std::vector<Case> cases = {
        {"{}", record, "exit 0",
         R"({"changed":false,"current_version":"unknown","error_kind":"not_found","installed_version":null,)"
         R"("message":"Package not installed",)"
         R"("packageName":"@tavrin/agent","previous_version":"unknown","success":false})",
         {}},
        {R"({"dependencies":{"@tavrin/agent":"^2.0.0"}})", "", "exit 0",
         R"({"changed":false,"current_version":"2.0.0","error_kind":"no_backup","installed_version":null,)"
         R"("message":"No backup found",)"
         R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":false})",
         {}},
        {R"({"dependencies":{"@tavrin/agent":"^2.0.0"}})", R"({"version":3})", "exit 0",
         R"({"changed":false,"current_version":"2.0.0","error_kind":"no_backup","installed_version":null,)"
         R"("message":"No backup found",)"
         R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":false})",
         {}},
        {R"({"dependencies":{"@tavrin/agent":"^2.0.0"}})", "not a record", "exit 0",
         R"({"changed":false,"current_version":"2.0.0","error_kind":"no_backup","installed_version":null,)"
         R"("message":"No backup found",)"
         R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":false})",
         {}, "WARN kestrine_core: The backup record of @tavrin/agent is unreadable: not a JSON record"},
        {R"({"dependencies":{"@tavrin/agent":"^2.0.0"}})", record, "exit 0",
         R"({"changed":false,"current_version":"1.4.2","error_kind":null,"installed_version":null,)"
         R"("message":"Rolled back @tavrin/agent","packageName":"@tavrin/agent","previous_version":"2.0.0",)"
         R"("success":true})",
         {"bun|/opt/kestrine|add|@tavrin/agent@1.4.2"}},
        {R"({"dependencies":{"@tavrin/agent":"^2.0.0"}})", R"({"version":"latest"})", "echo no >&2; exit 2",
         R"({"changed":false,"current_version":"2.0.0","error_kind":"failed","installed_version":null,)"
         R"("message":"bun add failed: no\n",)"
         R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":false})",
         {"bun|/opt/kestrine|add|@tavrin/agent@latest"}},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.add_fake("bun", c.bun);
        box.set_env("KESTRINE_LOG", "warn");
        box.write_file("package.json", c.manifest);
        if (!c.record.empty()) box.write_file("backups/tavrin-agent.json", c.record);
        RunResult r = box.run(request("1", "rollback", R"({"packageName":"@tavrin/agent"})"));
        EXPECT_EQ(r.lines(), (std::vector<std::string>{result_line("1", c.result)})) << c.manifest << c.record;
        // The cases refused before the run expect an empty list, so this also proves that bun was
        // not started for them.
        EXPECT_EQ(box.calls(), c.calls);
        if (!c.log.empty()) EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        // With nothing moved, the record must stay byte for byte as it was, after a success as
        // well as after a failure, so that it can still be used for another rollback.
        if (!c.record.empty()) EXPECT_EQ(read_file(box.root() / "backups/tavrin-agent.json"), c.record);
    }
}

// A missing @tavrin directory is an empty list and a DEBUG line, not an error. The params are
// ignored, even an array.
TEST(List, ThroughTheBinary) {
    Sandbox box;
    box.set_env("KESTRINE_LOG", "debug");
    RunResult empty = box.run(request("1", "list", "[1,2]"));
    EXPECT_EQ(empty.lines(), (std::vector<std::string>{result_line("1", "[]")}));
    EXPECT_NE(empty.err.find("DEBUG kestrine_core: No @tavrin directory found at \"/opt/kestrine/node_modules/@tavrin\""),
              std::string::npos);
    // No root manifest is written, so the listed version can only come from the unpacked package.
    // The service field is the package name without its scope.
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.4.2"})");
    RunResult one = box.run(request("2", "list"));
    EXPECT_EQ(one.lines(), (std::vector<std::string>{result_line(
                               "2", R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.4.2"}])")}));
}

}  // namespace
}  // namespace kestrine::testing
