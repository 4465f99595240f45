// Remove with the real package manager, and the rollback that puts the
// package back: from the registry once the root moved on, and without it
// from the kept lockfile while that still fits.
#include "../blackbox/harness.h"
#include "local_registry.h"
#include "real_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;

const std::string kAgent = R"({"packageName":"@tavrin/agent"})";

class RemoveWithRealBun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBun)) << "run scripts/install-npm-tools.sh first";
        registry_ = std::make_unique<LocalRegistry>(kTools, "kestrine-remove");
        ASSERT_TRUE(registry_->ready()) << "the local registry did not start";
        const fs::path npmrc = registry_->login();
        // Agent pulls in a dependency nothing else needs, which goes with it.
        const std::vector<std::tuple<std::string, std::string, nlohmann::json>> packages = {
            {"@tavrin/leaf", "1.0.0", nlohmann::json::object()},
            {"@tavrin/agent", "1.0.0", {{"@tavrin/leaf", "1.0.0"}}},
            {"@tavrin/other", "1.0.0", nlohmann::json::object()},
            {"@tavrin/other", "1.1.0", nlohmann::json::object()},
        };
        for (const auto& [name, version, deps] : packages) {
            const fs::path dir = registry_->lay_out_package(name, version, {{"dependencies", deps}},
                                                            "module.exports = \"" + name + "@" + version + "\";\n");
            ASSERT_TRUE(registry_->publish_dir(npmrc, dir)) << name << "@" << version;
        }
        use_real_bun(box_, registry_->url());
        box_.set_env("KESTRINE_LOG", "warn");
    }

    /// The answer to one request, and what the service logged.
    std::pair<nlohmann::json, std::string> call(const std::string& method, const std::string& params) {
        const RunResult r = box_.run(request("1", method, params));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const auto lines = r.lines();
        EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
        return {lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0]).at("result"), r.err};
    }

    bool unpacked(const std::string& name) const { return fs::exists(box_.root() / "node_modules" / name / "package.json"); }
    std::string root_file(const std::string& name) const { return read_file(box_.root() / name); }

    /// Removes agent, checks what the remove answered and left, and rolls
    /// it back: what the rollback answered and logged.
    std::pair<nlohmann::json, std::string> remove_and_roll_back(const std::function<void()>& between) {
        const auto [removed, removed_log] = call("remove", kAgent);
        EXPECT_EQ(removed, nlohmann::json::parse(R"({"changed":true,"error_kind":null,"installed_version":null,)"
                                                 R"("message":"Removed @tavrin/agent","packageName":"@tavrin/agent",)"
                                                 R"("previous_version":"1.0.0","success":true})"))
            << removed_log;
        EXPECT_FALSE(unpacked("@tavrin/agent"));
        EXPECT_FALSE(unpacked("@tavrin/leaf"));
        EXPECT_EQ(root_file("package.json").find("@tavrin/agent"), std::string::npos);
        EXPECT_EQ(root_file("backups/tavrin-agent.json"), "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
        EXPECT_FALSE(fs::exists(box_.root() / ".kestrine/baselines/tavrin-agent.json"));
        EXPECT_FALSE(fs::exists(box_.root() / ".kestrine/change"));
        const auto [again, again_log] = call("remove", kAgent);
        EXPECT_EQ(again["message"], "@tavrin/agent is not installed") << again_log;
        EXPECT_EQ(again["changed"], false);
        between();
        return call("rollback", kAgent);
    }

    void expect_rolled_back(const nlohmann::json& rolled, const std::string& log) {
        EXPECT_EQ(rolled, nlohmann::json::parse(R"({"changed":true,"current_version":"1.0.0","error_kind":null,)"
                                                R"("installed_version":"1.0.0","message":"Rolled back @tavrin/agent",)"
                                                R"("packageName":"@tavrin/agent","previous_version":"unknown","success":true})"))
            << log;
        EXPECT_TRUE(unpacked("@tavrin/agent"));
        EXPECT_TRUE(unpacked("@tavrin/leaf"));
        const auto [verified, verify_log] = call("verify", kAgent);
        EXPECT_EQ(verified["intact"], true) << verified << verify_log;
    }

    std::unique_ptr<LocalRegistry> registry_;
    Sandbox box_;
};

TEST_F(RemoveWithRealBun, RollbackPutsItBackWithTheRegistryAndWithoutIt) {
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})").first["success"], true);
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/other","version":"1.0.0"})").first["success"], true);

    // The root moved on after the remove: the kept lockfile no longer fits,
    // and the registry is asked for the version removed.
    const auto [online, online_log] = remove_and_roll_back([&] {
        ASSERT_EQ(call("install", R"({"packageName":"@tavrin/other","version":"1.1.0"})").first["success"], true);
    });
    expect_rolled_back(online, online_log);
    EXPECT_NE(online_log.find("asking the registry"), std::string::npos) << online_log;

    // Nothing since the remove, and the registry gone: the root files the
    // remove replaced are put back, and bun's cache does the rest.
    const std::string manifest = root_file("package.json"), lockfile = root_file("bun.lock");
    const auto [offline, offline_log] = remove_and_roll_back([&] { registry_.reset(); });
    expect_rolled_back(offline, offline_log);
    EXPECT_EQ(offline_log.find("asking the registry"), std::string::npos) << offline_log;
    EXPECT_EQ(root_file("package.json"), manifest);
    EXPECT_EQ(root_file("bun.lock"), lockfile);

    // The last package removed takes the lockfile with it; the rollback puts
    // that back too.
    ASSERT_EQ(call("remove", R"({"packageName":"@tavrin/other"})").first["success"], true);
    const std::string alone_manifest = root_file("package.json"), alone_lockfile = root_file("bun.lock");
    const auto [alone, alone_log] = remove_and_roll_back([&] {
        EXPECT_FALSE(fs::exists(box_.root() / "bun.lock"));
    });
    expect_rolled_back(alone, alone_log);
    EXPECT_EQ(root_file("package.json"), alone_manifest);
    EXPECT_EQ(root_file("bun.lock"), alone_lockfile);
}

}  // namespace
}  // namespace kestrine::testing
