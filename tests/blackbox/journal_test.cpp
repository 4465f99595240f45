// The change journal across a killed service, with a fake package manager:
// what the next service finds, ends, puts back and says.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace kestrine::testing {
namespace {

namespace fs = std::filesystem;

const std::string kOld = R"({"dependencies":{"@tavrin/agent":"1.0.0"}})";
const std::string kNew = R"({"dependencies":{"@tavrin/agent":"2.0.0"}})";

/// A package manager whose `add` declares 2.0.0, removes the running 1.0.0,
/// notes that it started, and then hangs; whose `install` (the re-sync) does
/// what `sync` says.
std::string hanging_add(const fs::path& marker, const std::string& sync) {
    return "case \"$1\" in\n"
           "add) printf '" + kNew + "' > package.json\n"
           "     rm -rf node_modules/@tavrin/agent\n"
           "     echo started >> '" + marker.string() + "'\n"
           "     sleep 60;;\n"
           "install) " + sync + ";;\n"
           "esac";
}

/// A prelude that starts a service on `input`, waits until its package
/// manager runs, and kills the service with SIGKILL; its run is left behind.
std::string killed_mid_run(const Sandbox& box, const fs::path& marker, const std::string& input) {
    const fs::path in = box.base() / "killed.in";
    std::ofstream(in) << input;
    return "\"$2\" < '" + in.string() + "' > /dev/null 2>&1 &\npid=$!\n" +
           "for i in $(seq 200); do [ -s '" + marker.string() + "' ] && break; sleep 0.05; done\n" +
           "kill -9 $pid\nwait $pid\n";
}

std::string install_agent(const std::string& id) {
    return request(id, "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})");
}

TEST(Journal, TheNextServiceEndsTheOrphanAndUndoesTheChangeAtStartUp) {
    Sandbox box;
    const fs::path marker = box.base() / "started";
    box.add_fake("bun", hanging_add(marker, "exit 0"));
    box.write_file("package.json", kOld);
    box.write_file("bun.lock", "lock of 1.0.0");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
    box.set_env("KESTRINE_LOG", "warn");
    RunOptions options;
    options.prelude = killed_mid_run(box, marker, install_agent("1")) +
                      // What a killed service and a killed package manager leave.
                      "mkdir -p /opt/kestrine/backups && touch /opt/kestrine/.tmp-k3y5 /opt/kestrine/backups/.tmp-r3c0\n"
                      "mkdir -p /opt/kestrine/node_modules/.old-5eed\n";
    options.epilogue = "ls -a /opt/kestrine /opt/kestrine/backups /opt/kestrine/node_modules /opt/kestrine/.kestrine";
    // Nothing but a shutdown: the recovery is the start-up's own.
    RunResult r = box.run(request("2", "shutdown"), options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::size_t ended = r.err.find("WARN kestrine_core: Ending what is left of an interrupted change's run: pid ");
    const std::size_t recovered = r.err.find("WARN kestrine_core: Recovered an interrupted change: install of @tavrin/agent 2.0.0 undone");
    ASSERT_NE(ended, std::string::npos) << r.err;
    ASSERT_NE(recovered, std::string::npos) << r.err;
    EXPECT_LT(ended, recovered);
    EXPECT_NE(r.err.find("(bun)", ended), std::string::npos) << r.err;
    EXPECT_EQ(read_file(box.root() / "package.json"), kOld);
    EXPECT_EQ(r.epilogue.find(".tmp-"), std::string::npos) << r.epilogue;
    EXPECT_EQ(r.epilogue.find(".old-"), std::string::npos) << r.epilogue;
    EXPECT_EQ(r.epilogue.find("change"), std::string::npos) << r.epilogue;
    // The re-sync was run for the change, once.
    std::size_t resyncs = 0;
    for (const std::string& call : box.calls()) resyncs += call == "bun|/opt/kestrine|install|--frozen-lockfile";
    EXPECT_EQ(resyncs, 1u);
}

TEST(Journal, ARecoveryThatFailsRefusesEveryChangeUntilOneWorks) {
    Sandbox box;
    const fs::path marker = box.base() / "started";
    box.add_fake("bun", hanging_add(marker, "echo 'error: ConnectionRefused' >&2; exit 1"));
    box.write_file("package.json", kOld);
    box.write_file("bun.lock", "lock of 1.0.0");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
    box.set_env("KESTRINE_LOG", "warn");
    RunOptions options;
    options.prelude = killed_mid_run(box, marker, install_agent("1"));
    RunResult r = box.run(install_agent("2") + request("3", "rollback", R"({"packageName":"@tavrin/agent"})") +
                              request("4", "list"),
                          options);
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u) << r.err;
    const std::string why = "The install root needs recovery: the install of @tavrin/agent 2.0.0 could not be undone: "
                            "bun install --frozen-lockfile exited with status 1: error: ConnectionRefused";
    // The root needs recovery, whatever the failed re-sync said about the registry.
    for (std::size_t k : {0u, 1u}) {
        EXPECT_EQ(nlohmann::json::parse(lines[k])["result"]["message"], why);
        EXPECT_EQ(nlohmann::json::parse(lines[k])["result"]["error_kind"], "restore_failed");
    }
    // Reports go on, and say what is there: nothing, until the re-sync works.
    EXPECT_EQ(nlohmann::json::parse(lines[2])["result"], nlohmann::json::array());
    EXPECT_EQ(read_file(box.root() / "package.json"), kOld);
    EXPECT_NE(r.err.find("ERROR kestrine_core: Could not recover an interrupted change: the install of @tavrin/agent"),
              std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(box.root() / ".kestrine/change/journal.json"));

    // The registry answers again: the next service recovers as it starts.
    box.add_fake("bun", hanging_add(marker, "exit 0"));
    RunResult again = box.run(request("5", "shutdown"));
    EXPECT_NE(again.err.find("Recovered an interrupted change: install of @tavrin/agent 2.0.0 undone"), std::string::npos)
        << again.err;
    EXPECT_FALSE(fs::exists(box.root() / ".kestrine/change"));
}

TEST(Journal, AChangeOfAServiceThatStillRunsIsWaitedForNotRecovered) {
    Sandbox box;
    const fs::path marker = box.base() / "started";
    // The other service's package manager takes a second, then succeeds.
    box.add_fake("bun", "case \"$2\" in @tavrin/agent@2.0.0) printf '" + kNew + "' > package.json; echo started >> '" +
                            marker.string() + "'; sleep 1;; esac");
    box.write_file("package.json", kOld);
    box.set_env("KESTRINE_LOG", "warn");
    const fs::path in = box.base() / "other.in";
    std::ofstream(in) << install_agent("a");
    RunOptions options;
    options.prelude = "\"$2\" < '" + in.string() + "' > '" + (box.base() / "other.out").string() + "' 2>&1 &\n" +
                      "for i in $(seq 200); do [ -s '" + marker.string() + "' ] && break; sleep 0.05; done\n";
    options.epilogue = "wait";
    RunResult r = box.run(request("1", "list") + request("2", "install", R"({"packageName":"@tavrin/helper"})"), options);
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(nlohmann::json::parse(lines[1])["result"]["success"], true) << lines[1];
    EXPECT_EQ(r.err.find("Recovered"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Ending"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Waiting for another package-manager run"), std::string::npos) << r.err;
    const std::string other = read_file(box.base() / "other.out");
    EXPECT_NE(other.find(R"("message":"Installed @tavrin/agent@2.0.0")"), std::string::npos) << other;
}

}  // namespace
}  // namespace kestrine::testing
