// sizes, installedInfo, health, verify, audit and scan through the real
// binary.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

namespace kestrine::testing {
namespace {

// Gives the `result` member of the answer line at `index`, counted from zero. A missing line or an
// answer without a result becomes a marker string, so a comparison fails showing what was wrong; a
// line that is not JSON throws.
nlohmann::json result_of(const RunResult& r, std::size_t index = 0) {
    const auto lines = r.lines();
    if (index >= lines.size()) return "<no line>";
    return nlohmann::json::parse(lines[index]).value("result", nlohmann::json("<error>"));
}

TEST(Sizes, ThroughTheBinary) {
    Sandbox box;
    box.set_env("KESTRINE_LOG", "info");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
    box.write_file("node_modules/@tavrin/agent/dist/a.js", "12345");
    box.write_file("node_modules/@tavrin/agent/dist/sub/b.js", "123");
    // The link leads from dist/sub back to dist, so a walk that followed it would go round in
    // circles. The expected 8 bytes in 2 files are a.js (5) and b.js (3): the link adds nothing,
    // and package.json lies outside dist.
    std::filesystem::create_directory_symlink("..", box.root() / "node_modules/@tavrin/agent/dist/sub/loop");
    // The params are a bare number, which `sizes` accepts and ignores.
    RunResult r = box.run(request("1", "sizes", "7"));
    EXPECT_EQ(result_of(r), nlohmann::json::parse(
                                R"([{"distSizeBytes":8,"fileCount":2,"packageName":"@tavrin/agent","version":"1.0.0"}])"));
    EXPECT_NE(r.err.find(" INFO kestrine_core: Getting bundle sizes for @tavrin packages"), std::string::npos);
}

TEST(InstalledInfo, ThroughTheBinaryIndependentOfTimeZone) {
    Sandbox box;
    box.set_env("TZ", "Asia/Kolkata");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
    // Leaves the access time alone and sets the modification time to 1714564800.5 s, which is
    // 2024-05-01 12:00:00.500 UTC. In the zone set above that is 17:30, so an answer in local time
    // would differ. This has to come after `write_file`, since writing sets the time anew.
    const timespec times[2] = {{0, UTIME_OMIT}, {1714564800, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (box.root() / "node_modules/@tavrin/agent/package.json").c_str(), times, 0), 0);
    RunResult r = box.run(request("1", "installedInfo"));
    EXPECT_EQ(r.lines(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"1","result":[{"distSizeBytes":null,"installedAt":"2024-05-01T12:00:00.500+00:00","packageName":"@tavrin/agent","version":"1.0.0"}]})"}));
}

TEST(Health, QueriesEachServiceAndParsesItsAnswer) {
    Sandbox box;
    // `$2` is the service name. The cases cover a signed pid, CRLF line ends with the properties
    // in another order, and a stopped service. `failing` prints a good state but exits 1, so its
    // output must not count; `nobus` starts its error text with an empty line, and the reason must
    // quote the first line that has text.
    box.add_fake("systemctl", R"(case "$2" in
  good) printf 'ActiveState=active\nSubState=running\nMainPID=+42\n';;
  crlf) printf 'MainPID=7\r\nActiveState=active\r\nSubState=running\r\n';;
  dead) printf 'ActiveState=failed\nSubState=failed\nMainPID=0\n';;
  failing) printf 'ActiveState=active\n'; exit 1;;
  nobus) printf '\nFailed to connect to bus: No such file or directory\nmore\n' >&2; exit 1;;
esac)");
    // A directory under node_modules/@tavrin is enough to count as a service; no package.json is
    // needed.
    for (const char* name : {"good", "crlf", "dead", "failing", "nobus"}) box.write_file(std::string("node_modules/@tavrin/") + name + "/x", "");
    RunResult r = box.run(request("1", "health", "null"));
    const auto result = result_of(r);
    EXPECT_EQ(result["healthy"], false);
    // Keyed by name, so the test does not depend on the order of the services in the answer.
    std::map<std::string, nlohmann::json> by_name;
    for (const auto& s : result["services"]) by_name[s["name"]] = s;
    EXPECT_EQ(by_name["good"], nlohmann::json::parse(R"({"name":"good","pid":42,"reason":null,"status":"active/running"})"));
    EXPECT_EQ(by_name["crlf"], nlohmann::json::parse(R"({"name":"crlf","pid":7,"reason":null,"status":"active/running"})"));
    EXPECT_EQ(by_name["dead"], nlohmann::json::parse(R"({"name":"dead","pid":0,"reason":null,"status":"failed/failed"})"));
    EXPECT_EQ(by_name["failing"], nlohmann::json::parse(
                                      R"({"name":"failing","pid":0,"reason":"systemctl exited with status 1","status":"unknown"})"));
    EXPECT_EQ(by_name["nobus"],
              nlohmann::json::parse(R"({"name":"nobus","pid":0,"reason":"systemctl exited with status 1: Failed to connect to bus: )"
                                    R"(No such file or directory","status":"unknown"})"));
    const auto calls = box.calls();
    ASSERT_EQ(calls.size(), 5u);
    for (const std::string& call : calls) {
        // Cuts out the text between "|show|" (6 characters) and the last bar. For
        // "systemctl|/|show|good|--property=..." these start at 11 and 21, which leaves 21 - 11 -
        // 6 = 4 characters, "good". The call is then rebuilt around that name, so the calls may
        // come in any order.
        const std::string name = call.substr(call.find("|show|") + 6, call.rfind('|') - call.find("|show|") - 6);
        EXPECT_EQ(call, "systemctl|/|show|" + name + "|--property=ActiveState,SubState,MainPID");
    }
    // Services that cannot be queried are reported in the answer's `reason` and not logged as
    // errors.
    EXPECT_EQ(r.err, "");
}

// The three runs share one sandbox and build on each other: first no package at all, which counts
// as healthy, then a package with no systemctl to be found, then the same package with a fake one.
TEST(Health, AllRunningNoneAndMissingSystemctl) {
    Sandbox box;
    RunResult none = box.run(request("1", "health"));
    EXPECT_EQ(result_of(none), nlohmann::json::parse(R"({"healthy":true,"services":[]})"));
    box.write_file("node_modules/@tavrin/agent/x", "");
    // Hides the machine's own systemctl, so that starting it fails with error 2. The fake added
    // further down is still found.
    box.without_system_path();
    RunResult missing = box.run(request("1", "health"));
    EXPECT_EQ(result_of(missing),
              nlohmann::json::parse(R"j({"healthy":false,"services":[{"name":"agent","pid":0,"reason":"systemctl could not be )j"
                                    R"j(started: No such file or directory (os error 2)","status":"unknown"}]})j"));
    // With ActiveState and MainPID missing, the answer falls back to "unknown" and pid 0, yet the
    // service counts as healthy: SubState=running is enough.
    box.add_fake("systemctl", "printf 'SubState=running\\n'");
    RunResult running = box.run(request("1", "health"));
    EXPECT_EQ(result_of(running), nlohmann::json::parse(
                                      R"({"healthy":true,"services":[{"name":"agent","pid":0,"reason":null,"status":"unknown/running"}]})"));
}

TEST(Verify, ThroughTheBinary) {
    Sandbox box;
    box.set_env("KESTRINE_LOG", "info");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.4.2"})");
    // The expected checksum is the well-known SHA-256 of "abc". This manifest names no `main`, so
    // dist/index.js is the file that gets hashed.
    box.write_file("node_modules/@tavrin/agent/dist/index.js", "abc");
    box.write_file("node_modules/@tavrin/dirmain/package.json", R"({"main":"lib"})");
    std::filesystem::create_directories(box.root() / "node_modules/@tavrin/dirmain/dist");
    std::filesystem::create_directories(box.root() / "node_modules/@tavrin/dirmain/lib");
    // The second name climbs out of node_modules and is answered like a package that is not there,
    // though it is logged as sent. The third package's `main` is a directory, so reading it fails
    // with error 21 (EISDIR) and no checksum can be made.
    RunResult r = box.run(request("1", "verify", R"({"packageName":"@tavrin/agent"})") +
                          request("2", "verify", R"({"packageName":"../../../etc"})") +
                          request("3", "verify", R"({"packageName":"@tavrin/dirmain"})"));
    ASSERT_EQ(r.lines().size(), 3u);
    EXPECT_EQ(r.lines()[0],
              R"({"jsonrpc":"2.0","id":"1","result":{"added":null,"changed_files":null,"checksum":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","distExists":true,"intact":null,"message":"Package verified successfully","missing":null,"modified":null,"packageName":"@tavrin/agent","success":true,"version":"1.4.2"}})");
    EXPECT_EQ(result_of(r, 1)["message"], "Package not found in node_modules");
    EXPECT_EQ(result_of(r, 2)["message"], "Package exists but checksum could not be calculated");
    EXPECT_NE(r.err.find(" INFO kestrine_core: Verifying package: ../../../etc"), std::string::npos);
    EXPECT_NE(r.err.find("ERROR kestrine_core: Failed to read main file for checksum: Is a directory (os error 21)"),
              std::string::npos);
}

TEST(Audit, BunReportFallbackToNpmAndScanAlias) {
    const std::string bun_report = R"({"advisories":{"2":{"module_name":"b","severity":"LOW"},"10":{"module_name":"a","severity":"High","title":"T","url":"U"}}})";
    const std::string npm_report = R"({"vulnerabilities":[{"name":"n","severity":"MODERATE"}]})";
    struct Case {
        std::string bun;  // empty: no bun
        std::string npm;  // empty: no npm
        std::string findings;
        std::vector<std::string> programs;
    };
    // Title becomes `vulnerability`, url becomes `description`, severity is lowercased, and
    // missing texts get defaults. Package a comes before b although the report has them the other
    // way round. In the second case bun's exit status 1 with this form of report passes the
    // question on to npm, whose own status 1 does not discard its report.
    const std::vector<Case> cases = {
        {"printf '%s' '" + bun_report + "'", "exit 0",
         R"([{"description":"U","packageName":"a","severity":"high","vulnerability":"T"},{"description":"No description available","packageName":"b","severity":"low","vulnerability":"unknown"}])",
         {"bun"}},
        {"printf '%s' '" + bun_report + "'; exit 1", "printf '%s' '" + npm_report + "'; exit 1",
         R"([{"description":"No description available","packageName":"n","severity":"moderate","vulnerability":"unknown"}])",
         {"bun", "npm"}},
        {"", "printf '%s' '" + npm_report + "'",
         R"([{"description":"No description available","packageName":"n","severity":"moderate","vulnerability":"unknown"}])",
         {"npm"}},
    };
    for (const Case& c : cases) {
        Sandbox box;
        // Keeps a bun or npm installed on the machine from answering in place of the fakes, above
        // all where a case wants one to be missing.
        box.without_system_path();
        if (!c.bun.empty()) box.add_fake("bun", c.bun);
        if (!c.npm.empty()) box.add_fake("npm", c.npm);
        // Both requests carry the same id, so that the two answer lines can be compared whole. The
        // params given to `scan` make no difference.
        RunResult r = box.run(request("1", "audit") + request("1", "scan", R"({"x":1})"));
        ASSERT_EQ(r.lines().size(), 2u) << c.bun;
        EXPECT_EQ(r.lines()[0], r.lines()[1]);
        EXPECT_EQ(result_of(r), nlohmann::json::parse(c.findings)) << c.bun << " / " << c.npm;
        std::vector<std::string> expected_calls;
        // One round for `audit` and one for `scan`: a case with bun and npm expects bun, npm, bun,
        // npm. That also shows that the second request runs the tools again instead of reusing the
        // first report.
        for (int run = 0; run < 2; ++run) {
            for (const std::string& p : c.programs) expected_calls.push_back(p + "|/opt/kestrine|audit|--json");
        }
        EXPECT_EQ(box.calls(), expected_calls);
    }
}

TEST(Audit, ReportsOfTheRealToolsAndFailuresThatAreNotClean) {
    // Here the report is keyed by package name, each with a list of advisories, unlike the
    // `advisories` object in the test above.
    const std::string bun_found =
        R"({"kestrine-dep":[{"id":1001,"url":"U1","title":"T1","severity":"high"},{"id":1002,"url":"U2","title":"T2","severity":"moderate"}]})";
    const std::string two_findings =
        R"([{"description":"U1","packageName":"kestrine-dep","severity":"high","vulnerability":"T1"},)"
        R"({"description":"U2","packageName":"kestrine-dep","severity":"moderate","vulnerability":"T2"}])";
    const std::string enolock =
        R"({"error":{"code":"ENOLOCK","summary":"This command requires an existing lockfile.","detail":"Try creating one"}})";
    // Two lines on standard error, of which the answer must quote the one starting "error:" and
    // not the banner before it.
    const std::string bun_500 = "printf 'bun audit v1\nerror: POST http://r/-/npm/v1/security/advisories/bulk - 500\n' >&2; exit 1";
    struct Case {
        std::string bun;  // empty: no bun
        std::string npm;  // empty: no npm
        std::string answer;
        std::vector<std::string> programs;
    };
    // The common start of the failure answers. Each case adds the `data` string, which joins what
    // went wrong with each tool by "; ", and closes both objects.
    const std::string failed = R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"Security audit could not run","data":)";
    // An empty report means no findings only with status 0; with status 1 it is a failure and npm
    // is asked. Output that is not JSON with status 0 ends the audit without asking npm; the
    // parser stops at column 2, where "no" departs from "null". When npm's error summary is empty,
    // its `message` is quoted instead.
    const std::vector<Case> cases = {
        {"printf '{}'", "exit 9", R"({"jsonrpc":"2.0","id":"1","result":[]})", {"bun"}},
        // bun exits 1 when it found something, and its report is used.
        {"printf '%s' '" + bun_found + "'; exit 1", "exit 9", R"({"jsonrpc":"2.0","id":"1","result":)" + two_findings + "}",
         {"bun"}},
        {bun_500, "printf '%s' '" + enolock + "'; exit 1",
         failed + R"("bun audit exited with status 1: error: POST http://r/-/npm/v1/security/advisories/bulk - 500; )"
                  R"(npm audit exited with status 1: ENOLOCK This command requires an existing lockfile."}})",
         {"bun", "npm"}},
        {"printf '{}'; exit 1",
         R"(printf '{"message":"request to http://r failed, reason: connect ECONNREFUSED","error":{"summary":"","detail":""}}'; exit 1)",
         failed + R"("bun audit exited with status 1; npm audit exited with status 1: request to http://r failed, reason: connect ECONNREFUSED"}})",
         {"bun", "npm"}},
        {"", "", failed + R"x("bun audit could not be started: No such file or directory (os error 2); )x"
                          R"x(npm audit could not be started: No such file or directory (os error 2)"}})x", {}},
        {"printf 'not json'", "exit 0",
         failed + R"("bun audit printed no valid JSON: expected ident at line 1 column 2"}})", {"bun"}},
        {"kill -9 $$", "printf 'oops'", failed + R"("bun audit was killed by signal 9; npm audit exited with status 0: no report"}})",
         {"bun", "npm"}},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.without_system_path();
        if (!c.bun.empty()) box.add_fake("bun", c.bun);
        if (!c.npm.empty()) box.add_fake("npm", c.npm);
        RunResult r = box.run(request("1", "audit"));
        ASSERT_EQ(r.lines().size(), 1u) << c.bun;
        EXPECT_EQ(r.lines()[0], c.answer) << c.bun << " / " << c.npm;
        std::vector<std::string> expected_calls;
        // Only tools that could be started leave a call, so the case with neither of them expects
        // an empty list although both are named in the answer.
        for (const std::string& p : c.programs) expected_calls.push_back(p + "|/opt/kestrine|audit|--json");
        EXPECT_EQ(box.calls(), expected_calls);
        // The error code in the expected answer tells the failure cases apart. Those must also be
        // logged, at a level that shows without KESTRINE_LOG being set.
        if (c.answer.find("-32000") != std::string::npos) {
            EXPECT_NE(r.err.find("ERROR kestrine_core: Security audit could not run: "), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace kestrine::testing
