// A rollback with the registry down after the root moved on: the real
// package manager re-syncs node_modules from its cache with the kept
// lockfile merged into the root files of now.
#include "../blackbox/harness.h"
#include "local_registry.h"
#include "real_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;


class OfflineRollback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBun)) << "run scripts/install-npm-tools.sh first";
        registry_ = std::make_unique<LocalRegistry>(kTools, "kestrine-offline-rollback");
        ASSERT_TRUE(registry_->ready()) << "the local registry did not start";
        const fs::path npmrc = registry_->login();
        // 1.0.0 needs what 2.0.0 does not, and another version of a
        // dependency that another package needs too.
        const std::vector<std::tuple<std::string, std::string, nlohmann::json>> packages = {
            {"@tavrin/shared", "1.0.0", nlohmann::json::object()},
            {"@tavrin/shared", "2.0.0", nlohmann::json::object()},
            {"@tavrin/leaf", "1.0.0", nlohmann::json::object()},
            {"@tavrin/old-only", "1.0.0", {{"@tavrin/leaf", "1.0.0"}}},
            {"@tavrin/new-only", "1.0.0", nlohmann::json::object()},
            {"@tavrin/agent", "1.0.0", {{"@tavrin/old-only", "1.0.0"}, {"@tavrin/shared", "1.0.0"}}},
            {"@tavrin/agent", "2.0.0", {{"@tavrin/new-only", "1.0.0"}, {"@tavrin/shared", "2.0.0"}}},
            {"@tavrin/other", "1.0.0", {{"@tavrin/shared", "2.0.0"}}},
        };
        for (const auto& [name, version, deps] : packages) {
            const fs::path dir = registry_->lay_out_package(name, version, {{"dependencies", deps}},
                                                            "module.exports = \"" + name + "@" + version + "\";\n");
            ASSERT_TRUE(registry_->publish_dir(npmrc, dir)) << name << "@" << version;
        }
        use_real_bun(box_, registry_->url(), kRootManifest, cache());
        box_.set_env("KESTRINE_LOG", "warn");
    }

    fs::path cache() const { return box_.base() / "bun-cache"; }

    /// The answer to one request, and what the service logged.
    std::pair<nlohmann::json, std::string> call(const std::string& method, const std::string& params = "") {
        const RunResult r = box_.run(request("1", method, params));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const auto lines = r.lines();
        EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
        return {lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0]).at("result"), r.err};
    }

    /// The version of `dep` that the package unpacked at `dir` (relative to
    /// the install root) loads, found as node finds it.
    std::string loaded_by(fs::path dir, const std::string& dep) const {
        for (;;) {
            const fs::path manifest = box_.root() / dir / "node_modules" / dep / "package.json";
            if (fs::exists(manifest)) return nlohmann::json::parse(read_file(manifest)).value("version", "");
            if (dir.empty()) return "";
            // Up past "node_modules/NAME" or "node_modules/@SCOPE/NAME".
            dir = dir.parent_path();
            if (dir.filename().string().starts_with('@')) dir = dir.parent_path();
            dir = dir.parent_path();
        }
    }

    std::unique_ptr<LocalRegistry> registry_;
    Sandbox box_;
};

TEST_F(OfflineRollback, GoesBackFromTheCacheWhateverWasInstalledSince) {
    const std::string agent = R"({"packageName":"@tavrin/agent"})";
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})").first["success"], true);
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})").first["success"], true);
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/other"})").first["success"], true);
    const std::string manifest = read_file(box_.root() / "package.json");
    const std::string lock = read_file(box_.root() / "bun.lock");
    registry_.reset();

    // A cache that lacks the kept version's tarballs: the registry is asked,
    // is not there, and the root stays as it was.
    fs::rename(cache(), box_.base() / "bun-cache-aside");
    const auto [lacking, lacking_log] = call("rollback", agent);
    EXPECT_EQ(lacking["success"], false) << lacking;
    EXPECT_EQ(lacking["error_kind"], "network") << lacking;
    EXPECT_EQ(lacking["installed_version"], "2.0.0");
    EXPECT_EQ(lacking["changed"], false);
    EXPECT_NE(lacking_log.find("WARN kestrine_core: The package manager's cache lacks @tavrin/agent@1.0.0, @tavrin/leaf@1.0.0, "
                               "@tavrin/old-only@1.0.0, @tavrin/shared@1.0.0"),
              std::string::npos)
        << lacking_log;
    EXPECT_NE(lacking_log.find(", so the kept lockfile could not be used; asking the registry\n"), std::string::npos) << lacking_log;
    EXPECT_EQ(read_file(box_.root() / "package.json"), manifest);
    EXPECT_EQ(read_file(box_.root() / "bun.lock"), lock);
    EXPECT_FALSE(fs::exists(box_.root() / ".kestrine/change"));

    // With the cache: back to 1.0.0 without the registry, the other package
    // and the version of the shared dependency it needs left as they were.
    fs::remove_all(cache());
    fs::rename(box_.base() / "bun-cache-aside", cache());
    const auto [rolled, rolled_log] = call("rollback", agent);
    EXPECT_EQ(rolled, nlohmann::json::parse(R"({"changed":true,"current_version":"1.0.0","error_kind":null,)"
                                            R"("installed_version":"1.0.0","message":"Rolled back @tavrin/agent",)"
                                            R"("packageName":"@tavrin/agent","previous_version":"2.0.0","success":true})"))
        << rolled_log;
    EXPECT_EQ(rolled_log.find("asking the registry"), std::string::npos) << rolled_log;
    const nlohmann::json declared = nlohmann::json::parse(read_file(box_.root() / "package.json"))["dependencies"];
    EXPECT_EQ(declared, nlohmann::json::parse(R"({"@tavrin/agent":"1.0.0","@tavrin/other":"^1.0.0"})"));
    const std::string merged_lock = read_file(box_.root() / "bun.lock");
    EXPECT_NE(merged_lock.find("\"@tavrin/old-only\": [\"@tavrin/old-only@1.0.0\""), std::string::npos) << merged_lock;
    EXPECT_EQ(merged_lock.find("new-only"), std::string::npos) << merged_lock;
    EXPECT_EQ(loaded_by("", "@tavrin/agent"), "1.0.0");
    EXPECT_EQ(loaded_by("node_modules/@tavrin/agent", "@tavrin/shared"), "1.0.0");
    EXPECT_EQ(loaded_by("node_modules/@tavrin/agent", "@tavrin/old-only"), "1.0.0");
    EXPECT_EQ(loaded_by("node_modules/@tavrin/old-only", "@tavrin/leaf"), "1.0.0");
    EXPECT_EQ(loaded_by("", "@tavrin/other"), "1.0.0");
    EXPECT_EQ(loaded_by("node_modules/@tavrin/other", "@tavrin/shared"), "2.0.0");

    const auto [listed, listed_log] = call("list");
    std::map<std::string, std::string> versions;
    for (const auto& p : listed) versions[p["name"]] = p["version"];
    EXPECT_EQ(versions["@tavrin/agent"], "1.0.0") << listed;
    EXPECT_EQ(versions["@tavrin/other"], "1.0.0") << listed;

    // The root the merge left is one the package manager installs from as
    // it is.
    const auto [again, again_log] = call("rollback", agent);
    EXPECT_EQ(again["success"], true) << again << again_log;
    EXPECT_EQ(read_file(box_.root() / "bun.lock"), merged_lock);
}

}  // namespace
}  // namespace kestrine::testing
