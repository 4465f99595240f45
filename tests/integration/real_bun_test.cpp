// The package lifecycle against the real package manager and a local
// registry serving test packages on 127.0.0.1.
#include "../blackbox/harness.h"
#include "local_registry.h"
#include "real_root.h"
#include "os/process.h"
#include "ops/verify.h"
#include "os/sha256.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <csignal>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;


/// The local registry of this file's suites, with a publisher of the test
/// packages that each suite makes.
class Registry : public LocalRegistry {
public:
    // The base constructor does the waiting: it returns once the registry answers its ping or
    // after 300 tries with 100 ms pauses, about half a minute. It reports no failure itself, so
    // whoever creates a Registry has to check ready() before publishing.
    Registry() : LocalRegistry(kTools, "kestrine-registry") {}

    /// Publishes a package holding dist/index.js and a package.json with
    /// `extra` members, plus `padding` random bytes in dist/padding.bin.
    bool publish(const fs::path& npmrc, const std::string& name, const std::string& version,
                 const nlohmann::json& dependencies = nlohmann::json::object(),
                 const nlohmann::json& extra = nlohmann::json::object(), std::size_t padding = 0) {
        // `dependencies` goes in first and `extra` is laid over it, so a "dependencies" member in
        // `extra` replaces the argument as a whole instead of adding to it. lay_out_package() then
        // merges the result over name, version and main in the same way.
        nlohmann::json members = {{"dependencies", dependencies}};
        if (extra.is_object()) members.update(extra);
        const fs::path pkg = lay_out_package(name, version, members, "module.exports = \"" + name + "@" + version + "\";\n");
        if (padding > 0) {
            std::string bytes(padding, '\0');
            // Seeding with the size makes the bytes the same in each run, while still random
            // enough that the tarball's compression gains next to nothing: a package with 3 MiB of
            // padding stays about 3 MiB to download as well as to unpack.
            std::mt19937_64 random(padding);
            for (char& b : bytes) b = static_cast<char>(random());
            write(pkg / "dist/padding.bin", bytes);
        }
        // No tag is passed, so the version goes out under publish_dir's default, "latest".
        // Publishing therefore also moves what an install without a version resolves to, and the
        // order of publishes matters to the tests.
        return publish_dir(npmrc, pkg);
    }
};

// The registry and the npm config are static and shared by the tests of a suite, while box_ is a
// member, so a test starts with an install root of its own. Packages a test publishes stay in the
// registry for the tests after it; such tests use package names that the suite setup does not
// publish. RealAudit derives from this class and goes through the same statics, one suite after
// the other.
class RealBun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registry_ = new Registry();
        ASSERT_TRUE(registry_->ready()) << "the local registry did not start";
        // login() returns an empty path when the registry gives no token. That is not checked
        // here; it shows as the first publish below failing its assertion.
        npmrc_ = registry_->login();
        const fs::path& npmrc = npmrc_;
        // Oldest first, because the last one published ends up as "latest". The update tests count
        // on that being 2.0.0; with 1.4.2 published last they would expect the wrong version.
        for (const char* version : {"1.0.0", "1.4.2", "2.0.0"}) ASSERT_TRUE(registry_->publish(npmrc, "@tavrin/agent", version));
        ASSERT_TRUE(registry_->publish(npmrc, "@tavrin/helper", "0.1.0"));
        ASSERT_TRUE(registry_->publish(npmrc, "kestrine-dep", "1.0.0"));
        // The dependency is pinned to exactly 1.0.0, the version that both advisories of the audit
        // tests cover and that the endpoint is expected to be asked about.
        ASSERT_TRUE(registry_->publish(npmrc, "@tavrin/audited", "1.0.0", {{"kestrine-dep", "1.0.0"}}));
        // Larger than the small file system of the full-disk test.
        ASSERT_TRUE(registry_->publish(npmrc, "@tavrin/large", "1.0.0", {}, {}, 3u << 20));
    }
    // Deleting the registry stops its process, waits for it and removes its directory. The
    // directory name depends on the process id alone, so this has to be finished before the next
    // suite in the same process makes its own registry there.
    static void TearDownTestSuite() {
        delete registry_;
        registry_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBun)) << "run scripts/install-npm-tools.sh first";
        use_real_bun(box_, registry_->url());
    }

    // Sends one request to one run of the service, so whatever a later call knows about an earlier
    // one was read back from disk. The checks are non-fatal: with no output the caller gets a null
    // value. An answer that carries "error" has no "result", and at() then throws, which fails the
    // test; audit() exists for answers of that kind.
    nlohmann::json call(const std::string& method, const std::string& params = "") {
        RunResult r = box_.run(request("1", method, params));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const auto lines = r.lines();
        EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
        return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0]).at("result");
    }

    // What the root manifest asks for, to be compared with unpacked_version(), which reads what
    // lies in node_modules. A package that is not listed gives an empty string, but a manifest
    // with no "dependencies" member at all makes value() throw.
    std::string declared(const std::string& name) {
        return nlohmann::json::parse(read_file(box_.root() / "package.json"))["dependencies"].value(name, "");
    }
    std::string unpacked_version(const std::string& name) {
        return nlohmann::json::parse(read_file(box_.root() / "node_modules" / name / "package.json")).at("version");
    }

    static Registry* registry_;
    static fs::path npmrc_;
    Sandbox box_;
};

Registry* RealBun::registry_ = nullptr;
fs::path RealBun::npmrc_;

// Follows one package through 1.0.0, 2.0.0, an update with nothing to do, and back to 1.0.0. The
// steps build on one another: the second install writes the record that the rollback at the end
// reads.
TEST_F(RealBun, InstallUpgradeListUpdateRollback) {
    auto first = call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})");
    EXPECT_EQ(first, nlohmann::json::parse(
                         R"({"changed":true,"error_kind":null,"installed_version":"1.0.0",)"
                         R"("message":"Installed @tavrin/agent@1.0.0",)"
                         R"("packageName":"@tavrin/agent","previous_version":null,"success":true,)"
                         R"("version":"1.0.0"})"));
    EXPECT_EQ(declared("@tavrin/agent"), "1.0.0");
    EXPECT_EQ(unpacked_version("@tavrin/agent"), "1.0.0");
    // A first install has no version to go back to, so not even the directory for rollback records
    // is made.
    EXPECT_FALSE(fs::exists(box_.root() / "backups"));

    auto second = call("install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})");
    EXPECT_EQ(second, nlohmann::json::parse(
                          R"({"changed":true,"error_kind":null,"installed_version":"2.0.0",)"
                          R"("message":"Installed @tavrin/agent@2.0.0",)"
                          R"("packageName":"@tavrin/agent","previous_version":"1.0.0","success":true,)"
                          R"("version":"2.0.0"})"));
    // The record holds the version that was replaced, 1.0.0, not the one just installed. The
    // comparison covers the exact bytes, indentation and the absent final newline included, and
    // the file name is the package name without "@" and with "-" for "/".
    EXPECT_EQ(read_file(box_.root() / "backups/tavrin-agent.json"),
              "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
    EXPECT_EQ(unpacked_version("@tavrin/agent"), "2.0.0");

    EXPECT_EQ(call("list"), nlohmann::json::parse(
                                R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"2.0.0"}])"));

    // The package is at its latest version already, so this is a success with `changed` false and
    // with 2.0.0 as both the previous and the installed version. The rollback below still reaches
    // 1.0.0, so an update that changes nothing must not overwrite the record.
    auto update = call("update", R"({"packageName":"@tavrin/agent"})");
    EXPECT_EQ(update["success"], true) << update;
    EXPECT_EQ(update["error_kind"], nullptr);
    EXPECT_EQ(update["previous_version"], "2.0.0");
    EXPECT_EQ(update["version"], "2.0.0");
    EXPECT_EQ(update["message"], "Updated @tavrin/agent to 2.0.0");
    EXPECT_EQ(update["packageName"], "@tavrin/agent");
    EXPECT_EQ(update["installed_version"], "2.0.0");
    EXPECT_EQ(update["changed"], false) << "2.0.0 was already the latest";
    EXPECT_EQ(declared("@tavrin/agent"), "2.0.0") << "an exact pin stays exact";

    auto rollback = call("rollback", R"({"packageName":"@tavrin/agent"})");
    EXPECT_EQ(rollback, nlohmann::json::parse(
                            R"({"changed":true,"current_version":"1.0.0","error_kind":null,"installed_version":"1.0.0",)"
                            R"("message":"Rolled back @tavrin/agent","packageName":"@tavrin/agent",)"
                            R"("previous_version":"2.0.0","success":true})"));
    EXPECT_EQ(declared("@tavrin/agent"), "1.0.0");
    EXPECT_EQ(unpacked_version("@tavrin/agent"), "1.0.0");
    auto verify = call("verify", R"({"packageName":"@tavrin/agent"})");
    int error = 0;
    // `checksum` is the SHA-256 of the package's main file alone, dist/index.js here, and is
    // computed independently from the unpacked file. It is checked after the rollback, so it has
    // to belong to 1.0.0 and not to the version that was there before.
    EXPECT_EQ(verify["checksum"], *sha256_file((box_.root() / "node_modules/@tavrin/agent/dist/index.js").string(), error));
    EXPECT_EQ(verify["version"], "1.0.0");
    EXPECT_EQ(verify["success"], true);

    // Rollback leaves the record as it was.
    EXPECT_EQ(read_file(box_.root() / "backups/tavrin-agent.json"),
              "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
}

// Replacing package.json by renaming a new file over it would turn the link into a plain file and
// leave the managed copy stale. The test goes through installs, a failed install and a rollback,
// since each of them may write the manifest or put it back.
TEST_F(RealBun, ARootManifestKeptElsewhereIsReadAndWrittenThroughItsLink) {
    const fs::path managed = box_.base() / "managed";
    fs::create_directories(managed);
    fs::rename(box_.root() / "package.json", managed / "package.json");
    fs::create_symlink(managed / "package.json", box_.root() / "package.json");

    EXPECT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})")["success"], true);
    auto second = call("install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})");
    EXPECT_EQ(second["previous_version"], "1.0.0") << second;
    // 9.9.9 was not published, so this install fails after the manifest may have been touched. The
    // rollback that follows reports 2.0.0 as the previous version, which shows that the failure
    // left the installed version alone.
    auto missing = call("install", R"({"packageName":"@tavrin/agent","version":"9.9.9"})");
    EXPECT_EQ(missing["success"], false) << missing;
    EXPECT_EQ(missing["error_kind"], "not_found") << missing;
    auto rollback = call("rollback", R"({"packageName":"@tavrin/agent"})");
    EXPECT_EQ(rollback["previous_version"], "2.0.0") << rollback;
    EXPECT_EQ(rollback["current_version"], "1.0.0") << rollback;

    // Both halves are needed: the path must still be a link to the managed file, and the managed
    // file must hold the rolled-back version. Either check alone would pass if the service had
    // written to the wrong one of the two.
    ASSERT_TRUE(fs::is_symlink(box_.root() / "package.json"));
    EXPECT_EQ(fs::read_symlink(box_.root() / "package.json"), managed / "package.json");
    EXPECT_EQ(nlohmann::json::parse(read_file(managed / "package.json"))["dependencies"]["@tavrin/agent"], "1.0.0");
    EXPECT_EQ(unpacked_version("@tavrin/agent"), "1.0.0");
}

TEST_F(RealBun, UnknownPackageReportsBunsOwnError) {
    auto missing = call("install", R"({"packageName":"@tavrin/does-not-exist"})");
    EXPECT_EQ(missing["success"], false);
    // The request names no version, and the answer fills in "latest" as the version asked for,
    // while `installed_version` stays null because nothing was unpacked.
    EXPECT_EQ(missing["version"], "latest");
    const std::string message = missing["message"];
    // rfind() with position 0 can match only at the start, so this is a prefix test. The rest of
    // the message is the package manager's own wording, of which just the "404" is relied on.
    EXPECT_EQ(message.rfind("bun add failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("404"), std::string::npos) << message;
    EXPECT_EQ(missing["error_kind"], "not_found") << message;
    EXPECT_EQ(missing["installed_version"], nullptr);
    EXPECT_EQ(missing["changed"], false);
}

TEST_F(RealBun, UpdateAllMovesEveryPackageToItsLatest) {
    // The agent starts behind its latest version and pinned exactly, and the helper starts at its
    // latest. Both must be reported as successes, though only the agent has a version to move to:
    // 1.4.2 becomes 2.0.0 and the helper stays at 0.1.0.
    call("install", R"({"packageName":"@tavrin/agent","version":"1.4.2"})");
    call("install", R"({"packageName":"@tavrin/helper"})");
    auto results = call("updateAll");
    ASSERT_EQ(results.size(), 2u) << results;
    std::map<std::string, std::string> versions;
    for (const auto& r : results) {
        EXPECT_EQ(r["success"], true) << r;
        EXPECT_EQ(r["error_kind"], nullptr) << r;
        versions[r["message"]] = r["version"];
    }
    // Results are looked up by message, so their order does not matter. A message that is absent
    // yields an empty string from operator[] and fails the comparison instead of throwing.
    EXPECT_EQ(versions["Updated @tavrin/agent to 2.0.0"], "2.0.0");
    EXPECT_EQ(unpacked_version("@tavrin/agent"), "2.0.0");
    EXPECT_EQ(unpacked_version("@tavrin/helper"), "0.1.0");
}

TEST_F(RealBun, PathAndLinkSourcesAreRefusedWithNothingChanged) {
    call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})");
    // A directory of the client's that would otherwise be installed (file:)
    // or linked (link:) under the trusted name.
    const fs::path source = box_.base() / "client-dir";
    write(source / "package.json", R"({"name":"@tavrin/agent","version":"6.6.6","main":"index.js"})");
    write(source / "index.js", "evil\n");
    const std::string manifest_before = read_file(box_.root() / "package.json");
    const std::string lock_before = read_file(box_.root() / "bun.lock");
    // The third spelling begins with a space, so a test for "file:" at the very start of the
    // string would miss it. The refusal must quote the version exactly as it was sent, the space
    // included.
    for (const std::string version : {"file:" + source.string(), "link:" + source.string(), " file:" + source.string()}) {
        const auto result = call("install", nlohmann::json({{"packageName", "@tavrin/agent"}, {"version", version}}).dump());
        EXPECT_EQ(result["message"], "Invalid version: " + version);
        EXPECT_EQ(result["error_kind"], "invalid");
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["installed_version"], "1.0.0");
        EXPECT_EQ(result["changed"], false);
    }
    // The path is placed in the package name here, after a second "@", and no version is given. A
    // check on the version alone would not see it.
    const auto by_name = call("install", nlohmann::json({{"packageName", "@tavrin/agent@file:" + source.string()}}).dump());
    EXPECT_EQ(by_name["success"], false);
    EXPECT_EQ(by_name["error_kind"], "invalid");
    EXPECT_EQ(by_name["installed_version"], nullptr) << "a refused name is not looked up";
    EXPECT_EQ(by_name["changed"], false);
    EXPECT_EQ(read_file(box_.root() / "package.json"), manifest_before);
    EXPECT_EQ(read_file(box_.root() / "bun.lock"), lock_before);
    // A link: source would leave a symbolic link in place of the package directory, and its
    // manifest, 6.6.6, would be read through it. Hence the check on the directory itself as well
    // as on the version found inside.
    EXPECT_FALSE(fs::is_symlink(box_.root() / "node_modules/@tavrin/agent"));
    EXPECT_EQ(unpacked_version("@tavrin/agent"), "1.0.0");
    EXPECT_FALSE(fs::exists(box_.root() / "backups"));
}

TEST_F(RealBun, AFullDiskLeavesTheRootAsItWasAndTheNextInstallWorks) {
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})")["success"], true);
    const std::string manifest = read_file(box_.root() / "package.json");
    const std::string lock = read_file(box_.root() / "bun.lock");
    // The service alone sees the install root on a small file system of its
    // own, holding a copy of the root; the epilogue shows what it left.
    box_.set_env("KESTRINE_LOG", "warn");
    RunOptions options;
    // The mount covers the path where the service looks for its root, so the copy has to be made
    // after mounting. The file system holds 1 MiB and @tavrin/large carries 3 MiB of padding, so
    // its install must run out of space, while the small helper package still fits. Exit code 98
    // marks a failed setup, apart from the service's own codes.
    options.prelude = "mount -t tmpfs -o size=1m tmpfs /opt/kestrine && cp -a '" + box_.root().string() +
                      "/.' /opt/kestrine/ || exit 98";
    options.epilogue = "cat /opt/kestrine/package.json; echo '<>'; cat /opt/kestrine/bun.lock; echo '<>'; "
                       "ls /opt/kestrine/node_modules/@tavrin";
    // The four requests share one run because the small file system belongs to that run. They
    // check in turn that the install fails, that the old package is still listed, that a further
    // install works, and that both small packages are then listed.
    RunResult r = box_.run(request("1", "install", R"({"packageName":"@tavrin/large"})") +
                               request("2", "list") +
                               request("3", "install", R"({"packageName":"@tavrin/helper"})") +
                               request("4", "list"),
                           options);
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
    const auto failed = nlohmann::json::parse(lines[0])["result"];
    EXPECT_EQ(failed["success"], false) << failed;
    const std::string message = failed["message"];
    // The message must carry the disk error itself and must not say that restoring failed too. A
    // full disk is the hard case for putting files back, since the restore has to work on the same
    // full file system.
    EXPECT_NE(message.find("ENOSPC"), std::string::npos) << message;
    EXPECT_EQ(message.find("could not be restored"), std::string::npos) << message;
    EXPECT_EQ(failed["error_kind"], "failed") << message;
    EXPECT_EQ(failed["changed"], false) << "the root was put back";
    EXPECT_EQ(failed["installed_version"], nullptr);
    EXPECT_NE(r.err.find("WARN kestrine_core: Restored the install root after a failed run"), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::json::parse(lines[1])["result"],
              nlohmann::json::parse(R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.0.0"}])"));
    const auto next = nlohmann::json::parse(lines[2])["result"];
    EXPECT_EQ(next["success"], true) << next << r.err;
    EXPECT_EQ(next["version"], "0.1.0");
    EXPECT_EQ(next["installed_version"], "0.1.0");
    EXPECT_EQ(next["changed"], true);
    auto listed = nlohmann::json::parse(lines[3])["result"];
    std::map<std::string, std::string> versions;
    for (const auto& p : listed) versions[p["name"]] = p["version"];
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"@tavrin/agent", "1.0.0"}, {"@tavrin/helper", "0.1.0"}})) << listed;
    // The root the service left behind declares exactly what is installed.
    const std::string left = r.epilogue;
    // The epilogue prints the manifest, the lockfile and the directory listing with "<>" between
    // them, so the text before the first "<>" is the manifest. The last check searches the whole
    // output, so a trace of the failed package in the lockfile or in node_modules is caught as
    // well.
    const std::string left_manifest = left.substr(0, left.find("<>"));
    EXPECT_NE(left_manifest.find("\"@tavrin/helper\""), std::string::npos) << left;
    EXPECT_EQ(left_manifest.find("large"), std::string::npos) << left;
    EXPECT_EQ(left.find("large"), std::string::npos) << left;
    // The host's copy was never touched.
    EXPECT_EQ(read_file(box_.root() / "package.json"), manifest);
    EXPECT_EQ(read_file(box_.root() / "bun.lock"), lock);
}

TEST_F(RealBun, ARegistryDownDuringAnInstallKeepsTheRollbackTarget) {
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})")["success"], true);
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})")["success"], true);
    const std::string record = "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}";
    ASSERT_EQ(read_file(box_.root() / "backups/tavrin-agent.json"), record);
    const std::string manifest = read_file(box_.root() / "package.json");
    const std::string lock = read_file(box_.root() / "bun.lock");

    const std::string bunfig = read_file(box_.root() / "bunfig.toml");
    // free_port() gives a port that was just closed again, so connecting to it is refused at once
    // and the failure is classed as "network", where a version the registry does not know is
    // "not_found".
    box_.write_file("bunfig.toml", scope_registry("http://127.0.0.1:" + std::to_string(free_port()) + "/"));
    const auto down = call("install", R"({"packageName":"@tavrin/agent","version":"1.4.2"})");
    EXPECT_EQ(down["success"], false) << down;
    EXPECT_EQ(down["error_kind"], "network") << down;
    EXPECT_EQ(down["previous_version"], "2.0.0");
    EXPECT_EQ(down["installed_version"], "2.0.0");
    EXPECT_EQ(down["changed"], false) << "the root was put back";
    EXPECT_EQ(read_file(box_.root() / "package.json"), manifest);
    EXPECT_EQ(read_file(box_.root() / "bun.lock"), lock);
    // Had the failed install recorded the version it meant to replace, the record would now say
    // 2.0.0, and a rollback would lead to the version that is already installed.
    EXPECT_EQ(read_file(box_.root() / "backups/tavrin-agent.json"), record);

    // The registry is back; the install is retried though it had finished.
    box_.write_file("bunfig.toml", bunfig);
    const auto retried = call("install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})");
    EXPECT_EQ(retried["success"], true) << retried;
    EXPECT_EQ(retried["installed_version"], "2.0.0");
    EXPECT_EQ(retried["changed"], false) << "2.0.0 was installed already";
    // The same danger on a successful path: installing 2.0.0 over 2.0.0 must not record 2.0.0 as
    // the previous version. The rollback below proves that the target is still 1.0.0.
    EXPECT_EQ(read_file(box_.root() / "backups/tavrin-agent.json"), record);

    EXPECT_EQ(call("rollback", R"({"packageName":"@tavrin/agent"})"),
              nlohmann::json::parse(R"({"changed":true,"current_version":"1.0.0","error_kind":null,)"
                                    R"("installed_version":"1.0.0",)"
                                    R"("message":"Rolled back @tavrin/agent","packageName":"@tavrin/agent",)"
                                    R"("previous_version":"2.0.0","success":true})"));
    EXPECT_EQ(unpacked_version("@tavrin/agent"), "1.0.0");
}

TEST_F(RealBun, RegistryMetadataIsReusedUnlessTheRootDisablesItsCache) {
    ASSERT_TRUE(registry_->publish(npmrc_, "@tavrin/fresh", "1.0.0"));
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/fresh"})")["version"], "1.0.0");
    // 1.1.0 is published between the install and the update, so the two updates below ask the same
    // question of the same registry. The cache setting is what makes the difference between 1.0.0
    // and 1.1.0.
    ASSERT_TRUE(registry_->publish(npmrc_, "@tavrin/fresh", "1.1.0"));
    // Right after a publish bun still answers from its cached metadata.
    EXPECT_EQ(call("update", R"({"packageName":"@tavrin/fresh"})")["version"], "1.0.0");
    box_.write_file("bunfig.toml", "[install.cache]\ndisableManifest = true\n\n" + read_file(box_.root() / "bunfig.toml"));
    EXPECT_EQ(call("update", R"({"packageName":"@tavrin/fresh"})")["version"], "1.1.0");
}

TEST_F(RealBun, LifecycleScriptsRunOnlyForBunsTrustedListAndBlockedOnesAreLogged) {
    // A dependency named like one on bun's default trusted list, and a
    // package of the scope, each with a postinstall that says who ran it.
    ASSERT_TRUE(registry_->publish(npmrc_, "esbuild", "0.0.1", {}, {{"scripts", {{"postinstall", "id -u > ../../esbuild-ran"}}}}));
    // The scripts run in their package's own directory, so the number of "../" differs with the
    // depth: node_modules/esbuild is two levels below the root and node_modules/@tavrin/scripted
    // is three. Both marker files would land in the install root.
    ASSERT_TRUE(registry_->publish(npmrc_, "@tavrin/scripted", "1.0.0", {{"esbuild", "0.0.1"}},
                                   {{"scripts", {{"postinstall", "id -u > ../../../own-ran"}}}}));
    // The local registry becomes the default for unscoped names too. Otherwise "esbuild" would be
    // looked up in the public registry instead of being the test package published above.
    box_.write_file("bunfig.toml", "[install]\nregistry = \"" + registry_->url() + "\"\n");
    box_.set_env("KESTRINE_LOG", "warn");
    RunResult r = box_.run(request("1", "install", R"({"packageName":"@tavrin/scripted"})"));
    EXPECT_NE(r.out.find(R"("success":true)"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read_file(box_.root() / "esbuild-ran"), "0\n") << "the trusted-list dependency ran as root";
    EXPECT_FALSE(fs::exists(box_.root() / "own-ran"));
    EXPECT_NE(r.err.find("WARN kestrine_core: Blocked 1 postinstall."), std::string::npos) << r.err;

    // An empty trusted list in the root manifest turns the default list off.
    fs::remove_all(box_.root() / "node_modules");
    fs::remove(box_.root() / "bun.lock");
    // The marker of the first run has to go, or the check below would find it whether or not the
    // script ran again. With the unpacked packages and the lockfile gone too, the second install
    // starts from nothing.
    fs::remove(box_.root() / "esbuild-ran");
    box_.write_file("package.json", R"({"name":"kestrine-root","private":true,"trustedDependencies":[]})");
    RunResult none = box_.run(request("1", "install", R"({"packageName":"@tavrin/scripted"})"));
    EXPECT_NE(none.out.find(R"("success":true)"), std::string::npos) << none.out << none.err;
    EXPECT_FALSE(fs::exists(box_.root() / "esbuild-ran"));
    // The count goes from 1 to 2: before, just the scoped package's script was held back, and now
    // the dependency's is as well.
    EXPECT_NE(none.err.find("WARN kestrine_core: Blocked 2 postinstalls."), std::string::npos) << none.err;
}

/// The registry's security-advisory endpoint, played by a small server of
/// the tests' own (tests/integration/advisory_server.py): both tools send
/// the installed packages to it and print what it answers.
class AdvisoryEndpoint {
public:
    AdvisoryEndpoint() : dir_(fs::temp_directory_path() / ("kestrine-advisories-" + std::to_string(getpid()))) {
        fs::create_directories(dir_);
        port_ = free_port();
        set("none");
        // Both ranges, below 2.0.0 and up to 1.0.0, take in the installed kestrine-dep 1.0.0, so a
        // tool that filters by version itself still reports both findings.
        write(dir_ / "two.json",
              R"({"kestrine-dep":[)"
              R"({"id":1001,"url":"https://example.com/advisories/1001","title":"Prototype Pollution in kestrine-dep","severity":"high","vulnerable_versions":"<2.0.0","cwe":["CWE-1321"],"cvss":{"score":7.5,"vectorString":null}},)"
              R"({"id":1002,"url":"https://example.com/advisories/1002","title":"ReDoS in kestrine-dep","severity":"moderate","vulnerable_versions":"<=1.0.0","cwe":["CWE-1333"],"cvss":{"score":5.3,"vectorString":null}}]})");
        const std::string script = std::string(KESTRINE_SOURCE_DIR) + "/tests/integration/advisory_server.py";
        // The strings are built before the fork, so the child has nothing left to do but start the
        // program. If that fails it leaves through _exit(), which runs none of the test process's
        // exit handlers and flushes none of its output.
        const std::string port = std::to_string(port_), mode = (dir_ / "mode").string(), bodies = (dir_ / "bodies").string();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execlp("python3", "python3", script.c_str(), port.c_str(), mode.c_str(), bodies.c_str(), nullptr);
            _exit(127);
        }
        // Up to 100 tries with 50 ms pauses, about five seconds. curl runs without -f here, so an
        // HTTP error status also counts as an answer: the wait is for a listening server, whatever
        // mode it is in.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (run_process("curl", {"-s", "-o", "/dev/null", url()}, std::nullopt).succeeded()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~AdvisoryEndpoint() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fs::remove_all(dir_);
    }
    // The server is given the path of the mode file at its start, so a test changes the answers by
    // rewriting that file and needs no restart. "two" is stored as the path of the prepared
    // answer; other modes, such as "none" and "500", are stored as they are.
    void set(const std::string& mode) { write(dir_ / "mode", mode == "two" ? (dir_ / "two.json").string() : mode); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string bodies() const { return read_file(dir_ / "bodies"); }

private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The service's form of the two advisories in two.json: the url becomes `description`, the title
// `vulnerability`, and the key they are listed under `packageName`. The id, the CWE and the score
// are dropped. The bun and the npm tests compare with this same value.
const nlohmann::json kTwoFindings = nlohmann::json::parse(
    R"([{"description":"https://example.com/advisories/1001","packageName":"kestrine-dep","severity":"high","vulnerability":"Prototype Pollution in kestrine-dep"},)"
    R"({"description":"https://example.com/advisories/1002","packageName":"kestrine-dep","severity":"moderate","vulnerability":"ReDoS in kestrine-dep"}])");

// Starts a test with @tavrin/audited and its dependency installed from the local registry. The
// audit tests then point the root at another registry, so packages come from one server and
// advisories from another. endpoint_ is a member, so a test has an endpoint of its own and its
// mode does not carry over.
class RealAudit : public RealBun {
protected:
    void SetUp() override {
        RealBun::SetUp();
        // Everything, the unscoped dependency included, comes from the local
        // registry; the audit then asks the advisory endpoint as the
        // install root's default registry.
        box_.write_file("bunfig.toml", "[install]\nregistry = \"" + registry_->url() + "\"\n");
        ASSERT_EQ(call("install", R"({"packageName":"@tavrin/audited","version":"1.0.0"})")["success"], true);
        // The dependency must lie at the top of node_modules. The test that tampers with it uses
        // this path, and it would otherwise fail for a reason that has nothing to do with
        // verifying.
        ASSERT_TRUE(fs::exists(box_.root() / "node_modules/kestrine-dep/package.json"));
    }
    // Bun takes its registry from bunfig.toml and npm from .npmrc. Both are written so that the
    // two tools ask the same server, whichever of them the service ends up using.
    void use_registry(const std::string& url) {
        box_.write_file("bunfig.toml", "[install]\nregistry = \"" + url + "\"\n");
        box_.write_file(".npmrc", "registry=" + url + "\n");
    }
    /// The audit's answer line, parsed.
    nlohmann::json audit() {
        RunResult r = box_.run(request("1", "audit"));
        EXPECT_EQ(r.lines().size(), 1u) << r.err;
        return r.lines().empty() ? nlohmann::json() : nlohmann::json::parse(r.lines()[0]);
    }
    AdvisoryEndpoint endpoint_;
};

TEST_F(RealAudit, BunReportsWhatTheEndpointFindsAndFailuresAreErrors) {
    use_registry(endpoint_.url());
    endpoint_.set("none");
    EXPECT_EQ(audit()["result"], nlohmann::json::array());
    // An empty list would also come from an audit that asked nothing. The recorded request body
    // shows that the dependency and its version really were sent.
    EXPECT_NE(endpoint_.bodies().find(R"("kestrine-dep": ["1.0.0"])"), std::string::npos) << endpoint_.bodies();

    endpoint_.set("two");
    EXPECT_EQ(audit()["result"], kTwoFindings);

    // The endpoint fails: bun says so, and npm has no lockfile to audit.
    endpoint_.set("500");
    const auto failed = audit();
    EXPECT_EQ(failed["error"]["code"], -32000) << failed;
    EXPECT_EQ(failed["error"]["message"], "Security audit could not run");
    const std::string data = failed["error"].value("data", "");
    // The error data must hold the reasons of both tools, bun's first failure as well as npm's, so
    // that someone reading it can see why neither gave a report.
    EXPECT_NE(data.find("bun audit exited with status 1: error: POST " + endpoint_.url() + "-/npm/v1/security/advisories/bulk - 500"),
              std::string::npos) << data;
    EXPECT_NE(data.find("npm audit exited with status 1: ENOLOCK This command requires an existing lockfile."),
              std::string::npos) << data;

    // Nothing listens where the registry should be.
    use_registry("http://127.0.0.1:" + std::to_string(free_port()) + "/");
    const auto unreachable = audit();
    EXPECT_EQ(unreachable["error"]["code"], -32000) << unreachable;
    EXPECT_NE(unreachable["error"].value("data", "").find("ConnectionRefused"), std::string::npos) << unreachable;
}

TEST_F(RealAudit, AScopeRegistryWithoutTheAuditEndpointIsNotReadAsClean) {
    // The scope's own registry (the local one, which has no advisory
    // endpoint) and another default registry: bun skips the scope's
    // packages with a warning and prints a clean report.
    endpoint_.set("none");
    box_.write_file("bunfig.toml", "[install]\nregistry = \"" + endpoint_.url() + "\"\n" + scope_registry(registry_->url()));
    const auto skipped = audit();
    EXPECT_EQ(skipped["error"]["code"], -32000) << skipped;
    const std::string data = skipped["error"].value("data", "");
    // url() ends in "/", and the message names the registry without it, so the last character is
    // cut off before the prefix is compared.
    EXPECT_EQ(data.rfind("not every package was audited: " + registry_->url().substr(0, registry_->url().size() - 1), 0), 0u)
        << data;
    EXPECT_NE(data.find("skipped @tavrin/audited"), std::string::npos) << data;

    // The scope on the registry that serves the endpoint: everything is
    // audited, and found.
    endpoint_.set("two");
    box_.write_file("bunfig.toml", "[install]\nregistry = \"" + endpoint_.url() + "\"\n" + scope_registry(endpoint_.url()));
    EXPECT_EQ(audit()["result"], kTwoFindings);
}

TEST_F(RealBun, VerifySaysWhatChangedSinceTheInstall) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> since;
        // In each case below the three lists stand in this order. Paths are relative to the
        // package directory, and `intact` is expected to be true exactly when the three are empty.
        std::vector<std::string> modified, missing, added;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, {}, {}, {}},
        {"a line appended to the main file",
         [](const fs::path& p) { std::ofstream(p / "dist/index.js", std::ios::app) << "// tampered\n"; }, {"dist/index.js"}, {}, {}},
        {"the manifest rewritten, a file added",
         [](const fs::path& p) {
             write(p / "package.json", R"({"name":"@tavrin/agent","version":"1.0.0","main":"dist/evil.js"})");
             write(p / "dist/evil.js", "evil\n");
         },
         {"package.json"}, {}, {"dist/evil.js"}},
        {"the main file removed", [](const fs::path& p) { fs::remove(p / "dist/index.js"); }, {}, {"dist/index.js"}, {}},
    };
    // A range installs what it resolves; the answer says what is on disk.
    const auto ranged = call("install", R"({"packageName":"@tavrin/agent","version":"^1.0.0"})");
    // `version` is the request without its caret, 1.0.0, while `installed_version` is 1.4.2, the
    // highest published version that ^1.0.0 admits; 2.0.0 lies outside the range.
    EXPECT_EQ(ranged["version"], "1.0.0") << ranged;
    EXPECT_EQ(ranged["installed_version"], "1.4.2") << ranged;
    EXPECT_EQ(ranged["changed"], true) << ranged;
    EXPECT_EQ(call("verify", R"({"packageName":"@tavrin/agent"})")["intact"], true);

    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})")["success"], true);
    const fs::path package = box_.root() / "node_modules/@tavrin/agent";
    // The pristine copy is kept outside the install root, where neither the package manager nor a
    // verify comes across it.
    const fs::path kept = box_.base() / "agent-as-installed";
    fs::copy(package, kept, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is emptied first because fs::copy reports an error for files that exist,
        // and because a file added by the case before, such as dist/evil.js, would otherwise stay.
        // The restored files are new ones with new times, so the "nothing" case also shows that
        // verify goes by content.
        fs::remove_all(package);
        fs::copy(kept, package, fs::copy_options::recursive);
        c.since(package);
        const auto v = call("verify", R"({"packageName":"@tavrin/agent"})");
        EXPECT_EQ(v["intact"], c.modified.empty() && c.missing.empty() && c.added.empty()) << v;
        EXPECT_EQ(v["modified"], c.modified) << v;
        EXPECT_EQ(v["missing"], c.missing) << v;
        EXPECT_EQ(v["added"], c.added) << v;
    }
}

// With bun's cache on the install root's file system, bun links each file
// from it, and going back to a version links the files the baseline before
// last hashed: their digests are taken over, so a cached file rewritten
// behind its times meanwhile is still not what was installed.
TEST_F(RealBun, APackageLinkedAgainFromBunsCacheKeepsTheDigestsItWasInstalledWith) {
    box_.set_env("BUN_INSTALL_CACHE_DIR", "/opt/bun-cache");
    const auto install = [&](const char* version) {
        // ASSERT_EQ inside a lambda returns from the lambda alone, so after a failed install the
        // test body carries on and reports further failures that follow from it.
        const auto answer = call("install", std::string(R"({"packageName":"@tavrin/agent","version":")") + version + "\"}");
        ASSERT_EQ(answer["success"], true) << answer;
    };
    install("1.0.0");
    install("2.0.0");
    const fs::path main = box_.root() / "node_modules/@tavrin/agent/dist/index.js";
    // Two links means one in bun's cache and one in node_modules. The whole test rests on this:
    // with a copy, the edit below would not reach the cached file.
    ASSERT_EQ(fs::hard_link_count(main), 2u) << "bun copied the package instead of linking it";
    // bun's cache as it is once its files are no longer new.
    for (const auto& entry : fs::recursive_directory_iterator(box_.base() / "opt/bun-cache")) {
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    install("1.0.0");
    EXPECT_EQ(call("verify", R"({"packageName":"@tavrin/agent"})")["intact"], true);
    const auto when = fs::last_write_time(main);
    std::string text = read_file(main);
    // Swapping one character keeps the size, and the time is put back afterwards, so size and
    // modification time look untouched. The write goes into the existing file and not a new one,
    // so the cache's link sees the changed content too.
    text[0] = text[0] == 'x' ? 'y' : 'x';
    write(main, text);
    fs::last_write_time(main, when);
    // Going to 2.0.0 and back makes bun link the altered cached file into place again. Hashing it
    // afresh at that point would make the altered content the new baseline, and verify would then
    // call the package intact.
    install("2.0.0");
    install("1.0.0");
    ASSERT_EQ(fs::hard_link_count(main), 2u);
    const auto v = call("verify", R"({"packageName":"@tavrin/agent"})");
    EXPECT_EQ(v["modified"], nlohmann::json::array({"dist/index.js"})) << v;
    EXPECT_EQ(v["missing"], nlohmann::json::array()) << v;
    EXPECT_EQ(v["added"], nlohmann::json::array()) << v;
}

// What a package loads is verified with it: a dependency's file changed
// after the install shows, named from the package's directory.
TEST_F(RealAudit, VerifyCoversTheDependenciesAPackageLoads) {
    const std::string params = R"({"packageName":"@tavrin/audited"})";
    EXPECT_EQ(call("verify", params)["intact"], true);
    std::ofstream(box_.root() / "node_modules/kestrine-dep/dist/index.js", std::ios::app) << "// tampered\n";
    const auto v = call("verify", params);
    EXPECT_EQ(v["intact"], false) << v;
    // The path starts from node_modules/@tavrin/audited: two levels up is node_modules, and from
    // there it leads down into the dependency.
    EXPECT_EQ(v["modified"], nlohmann::json::array({"../../kestrine-dep/dist/index.js"})) << v;
}

TEST_F(RealAudit, NpmAloneWithALockfileReportsTheSameFindings) {
    fs::remove(box_.base() / "bin/bun");
    // The lockfile has to be made while the root points at the registry that serves the packages.
    // The root is switched to the advisory endpoint only after that, for the audit itself.
    use_registry(registry_->url());
    // --package-lock-only writes the lockfile without touching node_modules, and --no-audit keeps
    // this preparing step from asking for advisories on its own.
    ASSERT_TRUE(run_process("npm", {"install", "--package-lock-only", "--no-audit", "--no-fund"}, box_.root().string())
                    .succeeded());
    use_registry(endpoint_.url());
    endpoint_.set("two");
    EXPECT_EQ(audit()["result"], kTwoFindings);
}

}  // namespace
}  // namespace kestrine::testing
