// Baselines: what a change leaves is recorded, and verify says what differs
// from it since.
#include "service/answers.h"
#include "ops/install.h"
#include "ops/verify.h"
#include "scripted_runner.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrine::testing {
namespace {

namespace fs = std::filesystem;

/// An install that unpacks agent 2.0.0 with a main file, a bin file and a
/// link, as the package manager would.
void install_agent(const TempRoot& root) {
    ScriptedRunner runner;
    runner.on("bun", "add", [&](const ChildCommand&) {
        root.write("package.json", R"({"dependencies":{"@tavrin/agent":"2.0.0"}})");
        root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"2.0.0"})");
        root.write("node_modules/@tavrin/agent/dist/index.js", "module.exports = 2;\n");
        root.write("node_modules/@tavrin/agent/bin/agent.js", "#!/usr/bin/env node\n");
        root.symlink("dist/index.js", "node_modules/@tavrin/agent/main.js");
        return exited(0);
    });
    ASSERT_TRUE(install_package(root.context(runner), "@tavrin/agent", "2.0.0").success);
}

TEST(Baseline, VerifySaysWhatDiffersFromWhatTheChangeLeft) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> since;
        bool intact;
        std::vector<std::string> modified, missing, added;
    };
    const std::vector<Case> cases = {
        {"nothing since", [](const TempRoot&) {}, true, {}, {}, {}},
        {"a line appended to the main file",
         [](const TempRoot& r) { std::ofstream(r.path("node_modules/@tavrin/agent/dist/index.js"), std::ios::app) << "// x\n"; },
         false, {"dist/index.js"}, {}, {}},
        {"a bin file of the same size, other bytes",
         [](const TempRoot& r) { r.write("node_modules/@tavrin/agent/bin/agent.js", "#!/usr/bin/env nodx\n"); }, false,
         {"bin/agent.js"}, {}, {}},
        {"a file deleted, one added",
         [](const TempRoot& r) {
             fs::remove(r.path("node_modules/@tavrin/agent/bin/agent.js"));
             r.write("node_modules/@tavrin/agent/dist/extra.js", "");
         },
         false, {}, {"bin/agent.js"}, {"dist/extra.js"}},
        {"a link pointed elsewhere",
         [](const TempRoot& r) {
             fs::remove(r.path("node_modules/@tavrin/agent/main.js"));
             r.symlink("bin/agent.js", "node_modules/@tavrin/agent/main.js");
         },
         false, {"main.js"}, {}, {}},
        {"the main file emptied, as a power loss can leave it",
         [](const TempRoot& r) { r.write("node_modules/@tavrin/agent/dist/index.js", ""); }, false, {"dist/index.js"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        install_agent(root);
        c.since(root);
        const nlohmann::json v = verify_package(root.context(), "@tavrin/agent");
        EXPECT_EQ(v["intact"], c.intact) << v;
        EXPECT_EQ(v["modified"], c.modified);
        EXPECT_EQ(v["missing"], c.missing);
        EXPECT_EQ(v["added"], c.added);
        EXPECT_EQ(v["changed_files"], c.modified.size() + c.missing.size() + c.added.size());
    }
}

TEST(Baseline, WithoutOneVerifySaysNothingOfItAndOneCanBeRecorded) {
    TempRoot root;
    root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.0.0"})");
    root.write("node_modules/@tavrin/agent/dist/index.js", "1\n");
    nlohmann::json v = verify_package(root.context(), "@tavrin/agent");
    EXPECT_EQ(v["success"], true);
    for (const char* member : {"intact", "modified", "missing", "added", "changed_files"}) EXPECT_EQ(v[member], nullptr) << member;

    EXPECT_EQ(nlohmann::json(record_package_baseline(root.context(), "@tavrin/agent")),
              nlohmann::json::parse(R"j({"files":3,"message":"Recorded the baseline of @tavrin/agent (3 entries)",)j"
                                    R"("packageName":"@tavrin/agent","success":true})"));
    EXPECT_EQ(verify_package(root.context(), "@tavrin/agent").intact, true);
    EXPECT_EQ(nlohmann::json(record_package_baseline(root.context(), "@tavrin/none"))["message"],
              "Package not found in node_modules");
    EXPECT_EQ(nlohmann::json(record_package_baseline(root.context(), "../x"))["message"], "Invalid package name: ../x");
}

TEST(Baseline, AtMostAHundredPathsAreListedAndAllCounted) {
    TempRoot root;
    install_agent(root);
    for (int i = 0; i < 150; ++i) root.write("node_modules/@tavrin/agent/gen/f" + std::to_string(1000 + i), "");
    const VerifyResult v = verify_package(root.context(), "@tavrin/agent");
    EXPECT_EQ(v.added->size(), kMaxListed);
    EXPECT_EQ(v.added->front(), "gen/f1000");
    EXPECT_EQ(v.changed_files, 150u);
}

}  // namespace
}  // namespace kestrine::testing
