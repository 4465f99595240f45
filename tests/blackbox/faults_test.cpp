// Faults on disk, in the package manager and on the standard streams: the
// service keeps serving, in order, and leaves no corrupted file behind.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace kestrine::testing {
namespace {

const std::string kRecord100 = "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}";
const std::string kDeclared = R"({"dependencies":{"@tavrin/agent":"^1.4.2"}})";

std::string install_agent(const std::string& id) {
    return request(id, "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})");
}

std::vector<std::string> ids_of(const RunResult& r) {
    std::vector<std::string> ids;
    for (const std::string& line : r.lines()) ids.push_back(nlohmann::json::parse(line)["id"]);
    return ids;
}

TEST(Faults, FullFileSystemKeepsTheOldBackupRecord) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    box.write_file("package.json", kDeclared);
    box.write_file("backups/tavrin-agent.json", kRecord100);
    RunOptions options;
    // A small tmpfs in place of the backups directory, filled to the last byte.
    options.prelude = "cp -a /opt/kestrine/backups /tmp/kestrine-backups-$$ && "
                      "/bin/mount -t tmpfs -o size=64k,mode=755 tmpfs /opt/kestrine/backups && "
                      "cp -a /tmp/kestrine-backups-$$/. /opt/kestrine/backups/ && "
                      "(dd if=/dev/zero of=/opt/kestrine/backups/filler bs=4k 2>/dev/null; true)";
    options.epilogue = "cd /opt/kestrine/backups && ls -a && cat tavrin-agent.json";
    RunResult r = box.run(install_agent("1") + request("2", "list"), options);
    ASSERT_EQ(ids_of(r), (std::vector<std::string>{"1", "2"})) << r.err;
    // A record that cannot be written would let a later rollback skip a
    // version: the change is refused before it runs.
    const auto install = nlohmann::json::parse(r.lines()[0])["result"];
    EXPECT_EQ(install["success"], false);
    EXPECT_EQ(install["message"], "Failed to run bun add: could not stage the backup record of @tavrin/agent: "
                                  "No space left on device (os error 28)") << install;
    EXPECT_TRUE(box.calls().empty());
    EXPECT_EQ(r.epilogue, ".\n..\nfiller\ntavrin-agent.json\n" + kRecord100);
}

TEST(Faults, ReadOnlyBackupsDirectoryOrInstallRoot) {
    for (const std::string target : {"/opt/kestrine/backups", "/opt/kestrine"}) {
        Sandbox box;
        box.add_fake("bun", "exit 0");
        box.write_file("package.json", kDeclared);
        box.write_file("backups/tavrin-agent.json", kRecord100);
        RunOptions options;
        options.prelude = "/bin/mount --bind " + target + " " + target + " && /bin/mount -o remount,ro,bind " + target;
        options.epilogue = "cat /opt/kestrine/backups/tavrin-agent.json";
        box.set_env("KESTRINE_LOG", "debug");
        RunResult r = box.run(install_agent("1") + request("2", "rollback", R"({"packageName":"@tavrin/agent"})"), options);
        ASSERT_EQ(ids_of(r), (std::vector<std::string>{"1", "2"})) << target;
        // A root that cannot be written cannot hold the journal a change is
        // recorded in before it starts, nor backups the record it leaves:
        // the change is refused, bun not run.
        const auto install = nlohmann::json::parse(r.lines()[0])["result"];
        EXPECT_EQ(install["success"], false) << target << install;
        EXPECT_EQ(install["message"], target == "/opt/kestrine"
                                          ? "Failed to run bun add: could not write the change journal: could not open .kestrine: "
                                            "Read-only file system (os error 30)"
                                          : "Failed to run bun add: could not stage the backup record of @tavrin/agent: "
                                            "Read-only file system (os error 30)") << install;
        EXPECT_EQ(install["error_kind"], "failed") << install;
        EXPECT_EQ(r.err.find("Created backup"), std::string::npos) << target;
        EXPECT_EQ(r.epilogue, kRecord100) << target;
    }
}

TEST(Faults, AwkwardPackageManifests) {
    Sandbox box;
    box.write_file("node_modules/@tavrin/dir/x", "");
    std::filesystem::create_directories(box.root() / "node_modules/@tavrin/dir/package.json");
    // Manifests are read up to 64 MiB; a bigger one is unreadable.
    box.write_file("node_modules/@tavrin/big/package.json",
                   R"({"pad":")" + std::string(60 * 1024 * 1024, 'x') + R"(","version":"3.0.0"})");
    box.write_file("node_modules/@tavrin/huge/package.json",
                   R"({"pad":")" + std::string(64 * 1024 * 1024, 'x') + R"(","version":"3.0.1"})");
    box.write_file("node_modules/@tavrin/deep/package.json",
                   "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"version\":\"4.0.0\"}");
    box.write_file("node_modules/@tavrin/secret/package.json", R"({"version":"5.0.0"})");
    chmod((box.root() / "node_modules/@tavrin/secret/package.json").c_str(), 0600);
    std::filesystem::create_directories(box.root() / "node_modules/@tavrin/fifo");
    mkfifo((box.root() / "node_modules/@tavrin/fifo/package.json").c_str(), 0644);
    RunOptions options;
    options.as_nobody = true;
    RunResult r = box.run(request("1", "list") + request("2", "installedInfo") + request("3", "sizes") +
                              request("4", "verify", R"({"packageName":"@tavrin/fifo"})") + request("5", "list"),
                          options);
    ASSERT_EQ(ids_of(r), (std::vector<std::string>{"1", "2", "3", "4", "5"})) << r.err;
    std::map<std::string, std::string> versions;
    const auto listed = nlohmann::json::parse(r.lines()[0])["result"];
    for (const auto& p : listed) versions[p["name"]] = p["version"];
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"@tavrin/dir", "unknown"},
                                                            {"@tavrin/big", "3.0.0"},
                                                            {"@tavrin/huge", "unknown"},
                                                            {"@tavrin/deep", "unknown"},
                                                            {"@tavrin/secret", "unknown"},
                                                            {"@tavrin/fifo", "unknown"}}));
    EXPECT_EQ(listed, nlohmann::json::parse(r.lines()[4])["result"]);
}

TEST(Faults, PackageManagerMisbehaving) {
    struct Case {
        std::string body, message;
        nlohmann::json kind;
    };
    const std::vector<Case> cases = {
        {"printf 'half' >&2; kill -9 $$", "bun add failed: bun add was killed by signal 9 (SIGKILL)\nhalf", "killed"},
        {"head -c 50000000 /dev/zero | tr '\\0' o & head -c 50000000 /dev/zero | tr '\\0' e >&2; wait; exit 3",
         "<50MB>", "failed"},
        {"exec >&- 2>&-; sleep 1; exit 0", "Installed @tavrin/agent@2.0.0", nullptr},
    };
    for (const auto& [body, message, kind] : cases) {
        Sandbox box;
        box.add_fake("bun", body);
        RunResult r = box.run(install_agent("1") + request("2", "list"));
        ASSERT_EQ(ids_of(r), (std::vector<std::string>{"1", "2"})) << body;
        const std::string got = nlohmann::json::parse(r.lines()[0])["result"]["message"];
        EXPECT_EQ(nlohmann::json::parse(r.lines()[0])["result"]["error_kind"], kind) << body;
        if (message == "<50MB>") {
            // The first 64 KiB and the last part of 50 MB, 1 MiB in all.
            const std::string expected = "bun add failed: " + std::string(64 << 10, 'e') + "\n[... " +
                                         std::to_string(50000000 - (1 << 20)) + " bytes left out ...]\n" +
                                         std::string((1 << 20) - (64 << 10), 'e');
            EXPECT_TRUE(got == expected) << got.size() << " bytes";
        } else {
            EXPECT_EQ(got, message) << body;
        }
    }
}

TEST(Faults, InputByteByByteWithPauses) {
    Sandbox box;
    RunOptions options;
    options.trickle = true;
    RunResult r = box.run(request("1", "nope") + "\n" + request("2", "list"), options);
    EXPECT_EQ(ids_of(r), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r.exit_status, 0);
}

TEST(Faults, HundredThousandRequestsInOrder) {
    Sandbox box;
    std::string input;
    for (int k = 0; k < 100000; ++k) input += request(std::to_string(k), k % 2 ? "nope" : "list");
    RunResult r = box.run(input);
    const auto ids = ids_of(r);
    ASSERT_EQ(ids.size(), 100000u);
    for (int k = 0; k < 100000; ++k) ASSERT_EQ(ids[k], std::to_string(k));
}

TEST(Faults, StdoutClosedMidway) {
    Sandbox box;
    std::string input;
    for (int k = 0; k < 2000; ++k) input += request(std::to_string(k), "list");
    RunOptions options;
    options.close_stdout_after_lines = 10;
    RunResult r = box.run(input, options);
    EXPECT_EQ(r.exit_status, 1);
    const auto ids = ids_of(r);
    ASSERT_EQ(ids.size(), 10u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(ids[k], std::to_string(k));
    EXPECT_NE(r.err.find("ERROR kestrine_core: Worker error: Broken pipe (os error 32)"), std::string::npos);
}

TEST(Faults, LinksAndReplacedDirectoriesInTheScope) {
    Sandbox box;
    box.add_fake("systemctl", "printf 'SubState=running\\n'");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
    box.write_file("node_modules/@tavrin/agent/dist/a.js", "1");
    std::filesystem::create_symlink("loop-b", box.root() / "node_modules/@tavrin/loop-a");
    std::filesystem::create_symlink("loop-a", box.root() / "node_modules/@tavrin/loop-b");
    std::filesystem::create_directory_symlink(".", box.root() / "node_modules/@tavrin/self");
    std::filesystem::create_directory_symlink("..", box.root() / "node_modules/@tavrin/agent/dist/up");
    const std::string all = request("1", "list") + request("2", "sizes") + request("3", "installedInfo") +
                            request("4", "health") + request("5", "verify", R"({"packageName":"@tavrin/self"})");
    RunResult first = box.run(all);
    ASSERT_EQ(ids_of(first), (std::vector<std::string>{"1", "2", "3", "4", "5"})) << first.err;

    // Between two requests the package directory becomes a file.
    std::filesystem::remove_all(box.root() / "node_modules/@tavrin/agent");
    box.write_file("node_modules/@tavrin/agent", "now a file");
    RunResult second = box.run(all);
    ASSERT_EQ(ids_of(second), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    const auto listed = nlohmann::json::parse(second.lines()[0])["result"];
    for (const auto& p : listed) EXPECT_NE(p["name"], "@tavrin/agent");

    // A dangling scope link.
    std::filesystem::remove_all(box.root() / "node_modules/@tavrin");
    std::filesystem::create_directory_symlink("/nonexistent", box.root() / "node_modules/@tavrin");
    RunResult third = box.run(all);
    ASSERT_EQ(ids_of(third), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(nlohmann::json::parse(third.lines()[0])["result"], nlohmann::json::array());
}

}  // namespace
}  // namespace kestrine::testing
