// The change journal across a killed service, with a fake package manager:
// what the next service finds, ends, puts back and says.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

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
                      "mkdir -p /opt/kestrine/backups && touch /opt/kestrine/.tmp-k3y5a8b2c0 /opt/kestrine/backups/.tmp-r3c0d9e1f2\n"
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

/// A package manager whose add of agent 2.0.0 declares it, removes the
/// running 1.0.0, notes "started" in `marker` and hangs (running `on_term`
/// when sent SIGTERM, if given); whose other adds do nothing; and whose
/// re-sync notes "resync" in `marker`, takes `resync_seconds`, and puts
/// 1.0.0 back. With `on_term` it writes nothing more, as the pipes of a
/// killed service are gone.
std::string agent_bun(const fs::path& marker, const std::string& on_term, const std::string& resync_seconds) {
    const std::string note = " >> '" + marker.string() + "'";
    return "case \"$1 $2\" in\n"
           "'add @tavrin/agent@2.0.0') " + (on_term.empty() ? "" : "exec >/dev/null 2>&1; trap '" + on_term + "' TERM; ") +
           "printf '" + kNew + "' > package.json; rm -rf node_modules/@tavrin/agent; echo started" + note + "; sleep 60;;\n"
           "'install --frozen-lockfile') echo resync" + note + "; sleep " + resync_seconds + "\n"
           "  mkdir -p node_modules/@tavrin/agent && printf '{\"version\":\"1.0.0\"}' > node_modules/@tavrin/agent/package.json;;\n"
           "esac";
}

/// Shell text that waits (a while at most) until `marker` has a line `line`.
std::string wait_for_line(const fs::path& marker, const std::string& line) {
    return "for i in $(seq 200); do grep -qx " + line + " '" + marker.string() + "' 2>/dev/null && break; sleep 0.05; done\n";
}

/// A root with agent 1.0.0 declared and unpacked.
void agent_installed(const Sandbox& box) {
    box.write_file("package.json", kOld);
    box.write_file("bun.lock", "lock of 1.0.0");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
}

/// The version the answer line of a list gives agent, or "" if none.
std::string listed_agent(const std::string& line) {
    const auto answer = nlohmann::json::parse(line);
    for (const auto& entry : answer["result"]) {
        if (entry["name"] == "@tavrin/agent") return entry["version"];
    }
    return "";
}

TEST(Journal, AServiceThatStartsWhileAnotherRecoversLeavesItAlone) {
    struct Case {
        const char* what;
        std::string input;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a read-only list", request("2", "list"),
         "WARN kestrine_core: Recovery of an interrupted change put off: another service holds the install root; the "
         "next change or start retries it holder=pid "},
        {"a change, which waits", request("2", "install", R"({"packageName":"@tavrin/helper"})"),
         "WARN kestrine_core: Waiting for another package-manager run on the install root to finish holder=pid "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const fs::path marker = box.base() / "marker";
        box.add_fake("bun", agent_bun(marker, "", "3"));
        agent_installed(box);
        box.set_env("KESTRINE_LOG", "warn");
        // A service killed mid-run leaves its run; the next one ends it and
        // recovers, its re-sync slowed; another service starts meanwhile.
        const fs::path first = box.base() / "first";
        std::ofstream(first.string() + ".in") << request("a", "list");
        RunOptions options;
        options.prelude = killed_mid_run(box, marker, install_agent("1")) + "( \"$2\" < '" + first.string() + ".in' > '" +
                          first.string() + ".out' 2> '" + first.string() + ".err'; echo ended" + " >> '" +
                          marker.string() + "' ) &\n" + wait_for_line(marker, "resync");
        options.epilogue = wait_for_line(marker, "ended");
        RunResult r = box.run(c.input, options);
        const std::string first_out = read_file(first.string() + ".out"), first_err = read_file(first.string() + ".err");
        EXPECT_NE(first_err.find("Recovered an interrupted change: install of @tavrin/agent 2.0.0 undone"), std::string::npos)
            << first_err;
        ASSERT_NE(first_out, "") << "the recovering service was ended: " << first_err;
        EXPECT_EQ(listed_agent(first_out), "1.0.0") << first_out;
        ASSERT_EQ(r.lines().size(), 1u) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.lines()[0])["error"], nullptr) << r.lines()[0];
        EXPECT_EQ(r.err.find("Ending"), std::string::npos) << r.err;
        const std::size_t said = r.err.find(c.said);
        ASSERT_NE(said, std::string::npos) << r.err;
        // The other service is named, not a package manager it runs.
        const std::string said_line = r.err.substr(said, r.err.find('\n', said) - said);
        EXPECT_TRUE(said_line.ends_with(" (kestrine-core)")) << said_line;
        EXPECT_FALSE(fs::exists(box.root() / ".kestrine/change"));
    }
}

TEST(Journal, WhatIsLeftOfAKilledServicesRunIsEndedWhereverItHoldsTheRoot) {
    struct Case {
        const char* what;
        std::string on_term;  ///< what the left-behind package manager does when ended
        std::function<std::string(const Sandbox&, const fs::path& marker)> prelude;
        std::string input;  ///< a list last
        bool waits;         ///< for the killed service first
    };
    const std::string list = request("9", "list");
    const std::vector<Case> cases = {
        {"at start-up, while what it ends leaves a process holding the lock as it dies", "(sleep 3) & exit 0",
         [](const Sandbox& box, const fs::path& marker) { return killed_mid_run(box, marker, install_agent("1")); },
         list, false},
        {"by a service waiting behind the one that is killed", "",
         [](const Sandbox& box, const fs::path& marker) {
             const fs::path in = box.base() / "killed.in";
             std::ofstream(in) << install_agent("1");
             return "\"$2\" < '" + in.string() + "' > /dev/null 2>&1 &\npid=$!\n" + wait_for_line(marker, "started") +
                    "( sleep 2; kill -9 $pid ) &\n";
         },
         request("2", "install", R"({"packageName":"@tavrin/helper"})") + list, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const fs::path marker = box.base() / "marker";
        box.add_fake("bun", agent_bun(marker, c.on_term, "0"));
        agent_installed(box);
        box.set_env("KESTRINE_LOG", "warn");
        RunOptions options;
        options.prelude = c.prelude(box, marker);
        options.epilogue = "wait";
        const auto began = std::chrono::steady_clock::now();
        RunResult r = box.run(c.input, options);
        // The package manager left behind would hang for a minute.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(45));
        const std::size_t waited = r.err.find("Waiting for another package-manager run on the install root to finish holder=pid ");
        const std::size_t ended = r.err.find("WARN kestrine_core: Ending what is left of an interrupted change's run: pid ");
        const std::size_t recovered =
            r.err.find("WARN kestrine_core: Recovered an interrupted change: install of @tavrin/agent 2.0.0 undone");
        ASSERT_NE(ended, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(bun)", ended), std::string::npos) << r.err;
        ASSERT_NE(recovered, std::string::npos) << r.err;
        EXPECT_LT(ended, recovered);
        if (c.waits) {
            ASSERT_NE(waited, std::string::npos) << r.err;
            EXPECT_LT(waited, ended);
            EXPECT_NE(r.err.find("(kestrine-core)", waited), std::string::npos) << r.err;
        }
        const auto lines = r.lines();
        ASSERT_FALSE(lines.empty()) << r.err;
        for (const std::string& line : lines) EXPECT_EQ(nlohmann::json::parse(line)["error"], nullptr) << line;
        EXPECT_EQ(listed_agent(lines.back()), "1.0.0") << lines.back();
        EXPECT_EQ(read_file(box.root() / "package.json"), kOld);
        EXPECT_FALSE(fs::exists(box.root() / ".kestrine/change"));
    }
}

}  // namespace
}  // namespace kestrine::testing
