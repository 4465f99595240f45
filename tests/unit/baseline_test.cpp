// Baselines: what a change leaves is recorded, and verify says what differs
// from it since.
#include "service/answers.h"
#include "ops/install.h"
#include "ops/verify.h"
#include "logging/logger.h"
#include "root/json_files.h"
#include "store/baseline.h"
#include "recording_disk.h"
#include "scripted_runner.h"
#include "temp_root.h"
#include "warn_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <sys/mman.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace kestrine::testing {
namespace {

namespace fs = std::filesystem;

/// An install that unpacks agent 2.0.0 with a main file, a bin file and a
/// link, as the package manager would.
void install_agent(const TempRoot& root) {
    ScriptedRunner runner;
    // The files appear only when the scripted `bun add` runs, so install_package sees a root that
    // changes under it and records the baseline from the result. That baseline holds six entries:
    // package.json, dist, dist/index.js, bin, bin/agent.js and the link main.js.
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

// Every case starts from a fresh install, makes one change behind the package manager's back and
// compares the full answer, so a path in the wrong list fails as surely as a path left out.
TEST(Baseline, VerifySaysWhatDiffersFromWhatTheChangeLeft) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> since;
        bool intact;
        // Paths are relative to the package's directory. A file that is still there but emptied
        // counts as modified, not missing.
        std::vector<std::string> modified, missing, added;
    };
    // The bin file case swaps "node" for "nodx", which keeps the length, so a comparison of sizes
    // alone would miss it. The link case changes no file content at all: only the target differs,
    // and main.js itself is what gets listed.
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
             // The old link has to go first, because a symbolic link cannot be created over an
             // existing name. The target is read from the link's own directory, so "bin/agent.js"
             // is the package's bin file.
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
        // The count is the sum of the three lists: one file deleted and one added make 2.
        EXPECT_EQ(v["changed_files"], c.modified.size() + c.missing.size() + c.added.size());
    }
}

TEST(Baseline, WithoutOneVerifySaysNothingOfItAndOneCanBeRecorded) {
    TempRoot root;
    root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.0.0"})");
    root.write("node_modules/@tavrin/agent/dist/index.js", "1\n");
    nlohmann::json v = verify_package(root.context(), "@tavrin/agent");
    EXPECT_EQ(v["success"], true);
    // On a json that is not const, operator[] creates an absent member as null, so this loop
    // accepts both an absent member and a null one. The exact text compared in
    // AnOrdinaryAnswerHasTheMembersItAlwaysHad is what tells the two apart.
    for (const char* member : {"intact", "modified", "missing", "added", "changed_files"}) EXPECT_EQ(v[member], nullptr) << member;

    // The three entries are package.json, the directory dist and dist/index.js: directories are
    // counted in `files` too.
    EXPECT_EQ(nlohmann::json(record_package_baseline(root.context(), "@tavrin/agent")),
              nlohmann::json::parse(R"j({"files":3,"message":"Recorded the baseline of @tavrin/agent (3 entries)",)j"
                                    R"("packageName":"@tavrin/agent","success":true})"));
    EXPECT_EQ(verify_package(root.context(), "@tavrin/agent").intact, true);
    // Recording answers with a message, not an exception, both for a package that is not installed
    // and for a name that would climb out of node_modules.
    EXPECT_EQ(nlohmann::json(record_package_baseline(root.context(), "@tavrin/none"))["message"],
              "Package not found in node_modules");
    EXPECT_EQ(nlohmann::json(record_package_baseline(root.context(), "../x"))["message"], "Invalid package name: ../x");
}

TEST(Baseline, AtMostAHundredPathsAreListedAndAllCounted) {
    TempRoot root;
    install_agent(root);
    // Starting at 1000 keeps every name at four digits, f1000 to f1149, so the order of the text
    // is the order of the numbers and f1000 comes first. The new directory gen is not counted as a
    // change: 150 files give exactly 150.
    for (int i = 0; i < 150; ++i) root.write("node_modules/@tavrin/agent/gen/f" + std::to_string(1000 + i), "");
    const VerifyResult v = verify_package(root.context(), "@tavrin/agent");
    EXPECT_EQ(v.added->size(), kMaxListed);
    EXPECT_EQ(v.added->front(), "gen/f1000");
    EXPECT_EQ(v.changed_files, 150u);
}

// Relative to the install root. The file name is the package name without its "@" and with "-" for
// the slash. The tests below damage, remove or rewrite the baseline through this path.
constexpr const char* kBaseline = ".kestrine/baselines/tavrin-agent.json";

// Compares the dumped text, so a member added, dropped or renamed fails here. nlohmann::json keeps
// object keys sorted, which is why `common`, with checksum and distExists, fits between
// changed_files and intact. Recording turns the nulls into empty lists, 0 and true and leaves the
// rest of the text alone; "baseline" appears in neither answer.
TEST(Baseline, AnOrdinaryAnswerHasTheMembersItAlwaysHad) {
    TempRoot root;
    root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"2.0.0"})");
    root.write("node_modules/@tavrin/agent/dist/index.js", "module.exports = 2;\n");
    const std::string common = R"("checksum":"0178ebe33198629bc345d7410d644ab4991518d537db5fd04912d281df792928","distExists":true,)";
    EXPECT_EQ(nlohmann::json(verify_package(root.context(), "@tavrin/agent")).dump(),
              R"({"added":null,"changed_files":null,)" + common +
                  R"("intact":null,"message":"Package verified successfully","missing":null,"modified":null,)"
                  R"("packageName":"@tavrin/agent","success":true,"version":"2.0.0"})");
    ASSERT_TRUE(record_package_baseline(root.context(), "@tavrin/agent").success);
    EXPECT_EQ(nlohmann::json(verify_package(root.context(), "@tavrin/agent")).dump(),
              R"({"added":[],"changed_files":0,)" + common +
                  R"("intact":true,"message":"Package verified successfully","missing":[],"modified":[],)"
                  R"("packageName":"@tavrin/agent","success":true,"version":"2.0.0"})");
}

// Each case installs a good baseline, damages it in one way and expects three things:
// check_baseline names the exact reason, verify still answers for the main file, and the
// comparison members stay null. Reporting such a package as intact, or as one without a baseline,
// would hide the damage.
TEST(Baseline, OneThatCannotBeReadIsSaidSoAndLoggedNeverTakenForNone) {
    const std::string agent = R"("package":"@tavrin/agent")";
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> damage;
        std::string reason;
    };
    // The inner lambda copies `text`, because it runs long after this call has returned.
    const auto write = [](std::string text) { return [text](const TempRoot& r) { r.write(kBaseline, text); }; };
    // Byte positions count from 1. A text cut to 40 bytes fails at 41, just past its end, and an
    // empty one at 1. In "two documents" the opening brace and `agent` take 26 bytes, the first
    // document ends at 38, a space is 39 and the second brace is 40. In the UTF-8 case 45 good
    // bytes come before the bad one, hence 46.
    const std::vector<Case> cases = {
        {"cut short by a full disk", [](const TempRoot& r) { r.write(kBaseline, slurp(r.path(kBaseline)).substr(0, 40)); },
         "not JSON (at byte 41)"},
        {"empty", write(""), "not JSON (at byte 1)"},
        {"two documents", write("{" + agent + R"(,"files":[]} {})"), "not JSON (at byte 40)"},
        {"a name that is not UTF-8", write("{" + agent + ",\"files\":[{\"path\":\"\xff\",\"type\":\"file\"}]}"),
         "not JSON (at byte 46)"},
        {"a list", write("[]"), "it is not a JSON object"},
        {"files that are no list", write("{" + agent + R"(,"files":{}})"), "\"files\" is an object"},
        {"no files", write("{" + agent + "}"), "it has no \"files\""},
        {"no package", write(R"({"files":[]})"), "it names no package"},
        {"another package's", write(R"({"package":"@tavrin/other","files":[]})"), "it is the baseline of @tavrin/other"},
        {"an entry that is text", write("{" + agent + R"(,"files":["dist"]})"), "an entry is a string"},
        {"an entry without a path", write("{" + agent + R"(,"files":[{"type":"file"}]})"), "an entry has no path"},
        {"an entry without a type", write("{" + agent + R"(,"files":[{"path":"a"}]})"), "an entry has no type"},
        {"hex that is not hex", write("{" + agent + R"(,"files":[{"path_hex":"zz","type":"file"}]})"),
         "an entry's \"path_hex\" is not hex"},
        {"a size in words", write("{" + agent + R"(,"files":[{"path":"a","size":"3","type":"file"}]})"),
         "\"size\" of an entry is a string"},
        {"dependencies that are no list", write("{" + agent + R"(,"files":[],"dependencies":3})"),
         "\"dependencies\" is a number"},
        {"a directory in its place",
         [](const TempRoot& r) {
             std::filesystem::remove(r.path(kBaseline));
             r.mkdir(kBaseline);
         },
         "Is a directory (os error 21)"},
        {"a link in its place",
         [](const TempRoot& r) {
             // The good baseline is moved one directory up and the link leads to it, so its
             // content would still parse. Being a link is the only reason left to refuse it.
             std::filesystem::rename(r.path(kBaseline), r.path(".kestrine/elsewhere.json"));
             r.symlink("../elsewhere.json", kBaseline);
         },
         "it is a symbolic link"},
        {"a FIFO in its place",
         [](const TempRoot& r) {
             // A plain blocking open of a FIFO for reading waits until someone opens it for
             // writing, and nobody does here. A reader that opened the path that way before
             // looking at its type would hang this test.
             std::filesystem::remove(r.path(kBaseline));
             ASSERT_EQ(::mkfifo(r.path(kBaseline).c_str(), 0600), 0);
         },
         "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        install_agent(root);
        c.damage(root);
        // Asked directly first, because verify's answer only says "unreadable"; the exact reason
        // and the file are given by check_baseline.
        const BaselineCheck check = check_baseline(root.context(), "@tavrin/agent");
        EXPECT_EQ(check.state, BaselineCheck::State::Unreadable);
        EXPECT_EQ(check.reason, c.reason);
        EXPECT_EQ(check.file, root.path(kBaseline).string());

        const WarnLog since;
        nlohmann::json v = verify_package(root.context(), "@tavrin/agent");
        EXPECT_EQ(v["baseline"], "unreadable") << v;
        for (const char* member : {"intact", "modified", "missing", "added", "changed_files"}) EXPECT_EQ(v[member], nullptr) << member;
        // What the main file says is answered as ever.
        EXPECT_EQ(v["message"], "Package verified successfully");
        EXPECT_EQ(v["success"], true);
        // The log's text is checked only where on() says there is one to read; the checks of the
        // answer above hold either way.
        if (since.on()) {
            const std::string lines = since.lines();
            EXPECT_NE(lines.find(" WARN kestrine_core: Could not read the baseline of @tavrin/agent, so nothing was compared"),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find(root.path(kBaseline).string()), std::string::npos) << lines;
            // Only the start of the reason is looked for, such as "not JSON (at" from the first
            // case. The complete text has already been compared through check_baseline.
            EXPECT_NE(lines.find(c.reason.substr(0, 12)), std::string::npos) << lines;
        }
    }
    // No baseline at all is not a damaged one.
    TempRoot root;
    install_agent(root);
    std::filesystem::remove(root.path(kBaseline));
    // A missing file is the state None, and the answer then has no "baseline" member at all,
    // unlike the "unreadable" of the cases above.
    EXPECT_EQ(check_baseline(root.context(), "@tavrin/agent").state, BaselineCheck::State::None);
    EXPECT_FALSE(nlohmann::json(verify_package(root.context(), "@tavrin/agent")).contains("baseline"));
}

/// A root with agent 2.0.0 installed and recorded, and a disk that notes
/// and fails what the test says.
struct DiskScene {
    TempRoot root;
    // Built from root's path, so `root` has to stay declared before it.
    RecordingDisk disk{root.path().string()};
    ScriptedRunner children;
    Context context() {
        Context c = root.context(children);
        // The context points at this scene's own disk, so it must not outlive the scene. Calls
        // through scene.context() meet the failing steps, while those through scene.root.context()
        // do not use this disk.
        c.disk = &disk;
        return c;
    }
};

// When a new baseline cannot be written, the old one describes files that are no longer there, and
// keeping it would make verify report the change itself as damage. So the old one is removed too,
// and only where that removal fails as well does it remain.
TEST(Baseline, OneThatCannotBeWrittenTakesTheOldOneWithIt) {
    struct Case {
        const char* what;
        // A step is written as its kind and its path below the install root, with "*" standing for
        // the varying part of a temporary file's name.
        std::vector<std::string> failing;  ///< disk steps that fail (EIO)
        bool old_stays;                    ///< the old baseline could not be removed either
    };
    const std::vector<Case> cases = {
        {"its content cannot be synced", {"sync .kestrine/baselines/.tmp-*"}, false},
        {"it cannot be put in place", {"rename .kestrine/baselines/tavrin-agent.json"}, false},
        {"nor can the old one be removed",
         {"rename .kestrine/baselines/tavrin-agent.json", "remove .kestrine/baselines/tavrin-agent.json"}, true},
    };
    for (const Case& c : cases) {
        // Both ways of writing a baseline go through the same failures. The sync case runs only on
        // request, so the three cases make five runs.
        for (const bool by_change : {true, false}) {
            // A change's baseline is made to last by the change's barriers,
            // not by a sync of its own.
            if (by_change && c.failing.front().starts_with("sync ")) continue;
            SCOPED_TRACE(std::string(c.what) + (by_change ? ", after a change" : ", on request"));
            DiskScene scene;
            install_agent(scene.root);
            scene.children.on("bun", "add", [&](const ChildCommand&) {
                scene.root.write("package.json", R"({"dependencies":{"@tavrin/agent":"3.0.0"}})");
                scene.root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"3.0.0"})");
                scene.root.write("node_modules/@tavrin/agent/dist/index.js", "module.exports = 3;\n");
                return exited(0);
            });
            // Recovery may put the root back before the next change.
            scene.children.on("bun", "install", [](const ChildCommand&) { return exited(0); });
            // Set only after install_agent, so the baseline of 2.0.0 is already in place and there
            // is an old one to remove.
            for (const std::string& step : c.failing) scene.disk.failing[step] = EIO;
            const WarnLog log;
            if (by_change) {
                const InstallResult result = install_package(scene.context(), "@tavrin/agent", "3.0.0");
                // By the time the records fail, the package manager has already replaced the
                // files, so the change is answered with RestoreFailed and the disk's error inside
                // the message.
                EXPECT_EQ(result.error_kind, ErrorKind::RestoreFailed) << result.message;
                EXPECT_NE(result.message.find("could not put the records of the change in place: Input/output error"),
                          std::string::npos)
                    << result.message;
            } else {
                // Changes the file by hand, since no install runs on this path. Without it the old
                // baseline would still match, and the case where it stays could not expect a
                // difference.
                scene.root.write("node_modules/@tavrin/agent/dist/index.js", "module.exports = 3;\n");
                const RecordBaselineResult result = record_package_baseline(scene.context(), "@tavrin/agent");
                EXPECT_FALSE(result.success);
                EXPECT_EQ(result.message, "Could not record the baseline: Input/output error (os error 5)");
            }
            const VerifyResult v = verify_package(scene.root.context(), "@tavrin/agent");
            if (c.old_stays) {
                // The baseline of 2.0.0 is still there and is compared with the newer main file,
                // so verify must report a difference. The checks after this block expect no
                // baseline, hence the `continue`.
                EXPECT_EQ(v.intact, false);
                if (log.on()) {
                    EXPECT_NE(log.lines().find("ERROR kestrine_core: Could not remove the baseline of @tavrin/agent"),
                              std::string::npos)
                        << log.lines();
                }
                continue;
            }
            // No baseline, rather than one of the files the change replaced.
            EXPECT_FALSE(std::filesystem::exists(scene.root.path(kBaseline)));
            EXPECT_FALSE(v.intact.has_value());
            EXPECT_FALSE(v.baselineUnreadable);
            // The directory has to be empty, which also catches a temporary file that a failed
            // sync or rename left next to the baseline.
            for (const auto& entry : std::filesystem::directory_iterator(scene.root.path(".kestrine/baselines"))) {
                ADD_FAILURE() << "left behind: " << entry.path();
            }
            // Once the disk is well again, the next change records one.
            scene.disk.failing.clear();
            // The same install again, now with every disk step working. It has to succeed from
            // whatever state the failed run left and end with a baseline that matches.
            const InstallResult next = install_package(scene.context(), "@tavrin/agent", "3.0.0");
            ASSERT_TRUE(next.success) << next.message;
            EXPECT_EQ(verify_package(scene.root.context(), "@tavrin/agent").intact, true);
        }
    }
}

TEST(Baseline, ManyLongNamesAreRecordedAndComparedWhole) {
    TempRoot root;
    install_agent(root);
    // Some megabytes of baseline, written and read a piece at a time.
    const std::string stem = "node_modules/@tavrin/agent/gen/" + std::string(200, 'n');
    for (int i = 0; i < 4000; ++i) root.write(stem + std::to_string(10000 + i), "");
    const RecordBaselineResult recorded = record_package_baseline(root.context(), "@tavrin/agent");
    ASSERT_TRUE(recorded.success) << recorded.message;
    // Besides the 4000 files there are seven entries: package.json, dist, dist/index.js, bin,
    // bin/agent.js, main.js and the new directory gen.
    EXPECT_EQ(recorded.files, 4000u + 7u);
    // Each generated path is 209 bytes long: "gen/", 200 times "n" and five digits. That makes
    // 836,000 bytes for the paths alone, and the other members of the entries carry the file past
    // 1 MiB.
    EXPECT_GT(std::filesystem::file_size(root.path(kBaseline)), 1u << 20);
    EXPECT_EQ(verify_package(root.context(), "@tavrin/agent").intact, true);
    // Changes the last file written, number 3999 of the loop, so a comparison that stopped partway
    // through the list would miss it.
    root.write(stem + "13999", "x");
    const VerifyResult v = verify_package(root.context(), "@tavrin/agent");
    // The first 27 characters of `stem` are "node_modules/@tavrin/agent/", and verify lists paths
    // without them.
    EXPECT_EQ(v.modified, std::vector<std::string>{stem.substr(27) + "13999"});
}

TEST(Baseline, ABaselineLargerThanAnyManifestIsStillRead) {
    TempRoot root;
    install_agent(root);
    // Whitespace is the cheapest way past the size manifests are held to.
    std::string text = slurp(root.path(kBaseline));
    // Inserted right after the opening brace, where JSON allows whitespace, so the document means
    // what it did before and only its size goes past the limit.
    text.insert(1, kMaxJsonFileBytes + 1, ' ');
    root.write(kBaseline, text);
    root.write("node_modules/@tavrin/agent/bin/agent.js", "changed\n");
    const VerifyResult v = verify_package(root.context(), "@tavrin/agent");
    // Expecting the changed file, and not merely an answer, shows that the oversized baseline was
    // parsed and compared.
    EXPECT_EQ(v.modified, std::vector<std::string>{"bin/agent.js"});
}

/// agent 2.0.0 with what it loads, as a hoisting package manager lays it
/// out: dep-a at the root, which needs dep-n (nested in it) and dep-c
/// (which needs dep-a and agent back), dep-b nested in agent, dep-l linked
/// in from outside node_modules, and "other", which nothing loads.
void agent_with_dependencies(const TempRoot& root) {
    // Each index.js holds its own directory's path, so no two packages share the same content.
    // Agent also declares "not-installed", which is nowhere in the root, and "../x", which is no
    // package name; recording a baseline has to succeed in spite of both.
    const auto package = [&](const std::string& dir, const std::string& dependencies) {
        root.write(dir + "/package.json", R"({"version":"1.0.0","dependencies":{)" + dependencies + "}}");
        root.write(dir + "/index.js", dir + "\n");
    };
    package("node_modules/@tavrin/agent", R"("dep-a":"^1","dep-b":"^1","dep-l":"^1","not-installed":"^1","../x":"1")");
    package("node_modules/@tavrin/agent/node_modules/dep-b", "");
    package("linked/dep-l", "");
    // Read from the link's directory, four steps up pass agent, @tavrin and node_modules and end
    // at the install root, where linked/dep-l lies.
    root.symlink("../../../../linked/dep-l", "node_modules/@tavrin/agent/node_modules/dep-l");
    package("node_modules/dep-a", R"("dep-c":"^1","dep-n":"^1")");
    package("node_modules/dep-a/node_modules/dep-n", "");
    package("node_modules/dep-c", R"("dep-a":"^1","@tavrin/agent":"^2")");
    package("node_modules/other", "");
}

// The baseline covers the packages reached from agent by looking each dependency up as node does.
// dep-a and dep-c need each other and dep-c needs agent, so the walk has to end on a cycle and
// list each file once.
TEST(Baseline, TheDependenciesThePackageLoadsAreCompared) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> since;
        std::vector<std::string> modified, missing, added;
    };
    // Paths stay relative to agent's directory, so "../../dep-a" is node_modules/dep-a. The linked
    // package is listed by the path agent loads it through, node_modules/dep-l, and not by
    // linked/dep-l, where its files are.
    const std::vector<Case> cases = {
        {"nothing since", [](const TempRoot&) {}, {}, {}, {}},
        {"a dependency at the root",
         [](const TempRoot& r) { r.write("node_modules/dep-a/index.js", "tampered\n"); }, {"../../dep-a/index.js"}, {}, {}},
        {"a dependency's dependency",
         [](const TempRoot& r) { r.write("node_modules/dep-c/index.js", "tampered\n"); }, {"../../dep-c/index.js"}, {}, {}},
        {"a dependency nested in a dependency, listed once",
         [](const TempRoot& r) { r.write("node_modules/dep-a/node_modules/dep-n/index.js", "tampered\n"); },
         {"../../dep-a/node_modules/dep-n/index.js"}, {}, {}},
        {"a dependency inside the package, listed once",
         [](const TempRoot& r) { r.write("node_modules/@tavrin/agent/node_modules/dep-b/index.js", "tampered\n"); },
         {"node_modules/dep-b/index.js"}, {}, {}},
        {"a dependency linked in from elsewhere",
         [](const TempRoot& r) { r.write("linked/dep-l/index.js", "tampered\n"); }, {"node_modules/dep-l/index.js"}, {}, {}},
        {"a file added to a dependency",
         [](const TempRoot& r) { r.write("node_modules/dep-a/extra.js", ""); }, {}, {}, {"../../dep-a/extra.js"}},
        {"a dependency gone", [](const TempRoot& r) { std::filesystem::remove_all(r.path("node_modules/dep-c")); }, {},
         {"../../dep-c/index.js", "../../dep-c/package.json"}, {}},
        {"a copy inside the package that node now loads instead",
         [](const TempRoot& r) {
             // The nearer copy now hides the dep-a at the root, and its "{}" declares no
             // dependencies, so dep-n and dep-c are no longer reached either. Their files are
             // still on disk but are listed as missing, because agent does not load them any more.
             r.write("node_modules/@tavrin/agent/node_modules/dep-a/package.json", "{}");
             r.write("node_modules/@tavrin/agent/node_modules/dep-a/index.js", "");
         },
         {},
         {"../../dep-a/index.js", "../../dep-a/node_modules/dep-n/index.js", "../../dep-a/node_modules/dep-n/package.json",
          "../../dep-a/package.json", "../../dep-c/index.js", "../../dep-c/package.json"},
         {"node_modules/dep-a/index.js", "node_modules/dep-a/package.json"}},
        {"a package nothing loads", [](const TempRoot& r) { r.write("node_modules/other/index.js", "tampered\n"); }, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        agent_with_dependencies(root);
        const RecordBaselineResult recorded = record_package_baseline(root.context(), "@tavrin/agent");
        ASSERT_TRUE(recorded.success) << recorded.message;
        c.since(root);
        const VerifyResult v = verify_package(root.context(), "@tavrin/agent");
        EXPECT_EQ(v.intact, c.modified.empty() && c.missing.empty() && c.added.empty());
        EXPECT_EQ(v.modified, c.modified);
        EXPECT_EQ(v.missing, c.missing);
        EXPECT_EQ(v.added, c.added);
    }
}

// Installing helper can replace a dep-a that agent loads as well, and agent's old baseline would
// then show a legitimate change as a difference. It is recorded again only when the install
// replaced something agent loads and agent's own files still match; otherwise an earlier
// modification would be taken into the new baseline and disappear from verify.
TEST(Baseline, AChangeThatReplacesASharedDependencyRecordsItsOtherLoadersAgain) {
    struct Case {
        const char* what;
        std::function<void(const TempRoot&)> before;  ///< between agent's baseline and helper's install
        bool replaces_dep_a;                            ///< helper's install moves dep-a to another version
        std::vector<std::string> modified_after;        ///< what verify of agent lists then
    };
    const std::vector<Case> cases = {
        {"the shared dependency replaced: recorded again", [](const TempRoot&) {}, true, {}},
        {"the shared dependency not replaced: nothing to record", [](const TempRoot&) {}, false, {}},
        {"a dependency tampered with, then not replaced: still shown",
         [](const TempRoot& r) { r.write("node_modules/dep-c/index.js", "tampered\n"); }, false, {"../../dep-c/index.js"}},
        {"agent's own file tampered with: nothing recorded, both shown",
         [](const TempRoot& r) { r.write("node_modules/@tavrin/agent/index.js", "tampered\n"); }, true,
         {"index.js", "../../dep-a/index.js", "../../dep-a/package.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        root.write("package.json", R"({"dependencies":{"@tavrin/agent":"2.0.0"}})");
        agent_with_dependencies(root);
        ASSERT_TRUE(record_package_baseline(root.context(), "@tavrin/agent").success);
        // Has to come after agent's baseline and before helper's install, so that the install
        // finds a root that already differs from what was recorded.
        c.before(root);
        ScriptedRunner runner;
        runner.on("bun", "add", [&](const ChildCommand&) {
            root.write("package.json", R"({"dependencies":{"@tavrin/agent":"2.0.0","@tavrin/helper":"1.0.0"}})");
            root.write("node_modules/@tavrin/helper/package.json", R"({"version":"1.0.0","dependencies":{"dep-a":"^1"}})");
            if (c.replaces_dep_a) {
                // Version 1.1.0 needs the same dep-c and dep-n as before, so the set of packages
                // agent loads stays the same and only dep-a's two files differ.
                root.write("node_modules/dep-a/package.json", R"({"version":"1.1.0","dependencies":{"dep-c":"^1","dep-n":"^1"}})");
                root.write("node_modules/dep-a/index.js", "dep-a 1.1.0\n");
            }
            return exited(0);
        });
        const WarnLog log;
        ASSERT_TRUE(install_package(root.context(runner), "@tavrin/helper", "1.0.0").success);
        if (log.on()) EXPECT_EQ(log.lines().find("ERROR"), std::string::npos) << log.lines();
        const VerifyResult v = verify_package(root.context(), "@tavrin/agent");
        // In the last case agent's own index.js comes first and the two files of the replaced
        // dep-a follow, which shows that the old baseline was kept whole.
        EXPECT_EQ(v.modified, c.modified_after);
        EXPECT_EQ(v.intact, c.modified_after.empty());
    }
}

TEST(Baseline, OneRecordedBeforeDependenciesWereComparesThePackageAlone) {
    TempRoot root;
    agent_with_dependencies(root);
    ASSERT_TRUE(record_package_baseline(root.context(), "@tavrin/agent").success);
    auto doc = nlohmann::json::parse(slurp(root.path(kBaseline)));
    ASSERT_TRUE(doc.contains("dependencies"));
    // Taking the member out gives a baseline of the older form. Its absence has to be accepted,
    // while one of the wrong type makes the baseline unreadable, as the case "dependencies that
    // are no list" shows.
    doc.erase("dependencies");
    root.write(kBaseline, doc.dump(1) + "\n");

    // dep-a stays changed through both checks: the first still says intact, and the second lists
    // only agent's own file.
    root.write("node_modules/dep-a/index.js", "tampered\n");
    EXPECT_EQ(verify_package(root.context(), "@tavrin/agent").intact, true);
    root.write("node_modules/@tavrin/agent/index.js", "tampered\n");
    EXPECT_EQ(verify_package(root.context(), "@tavrin/agent").modified, std::vector<std::string>{"index.js"});
}


/// Versions of agent as bun keeps them in its cache, their files last
/// modified long ago; an install links them into node_modules, as bun does
/// when its cache shares the install root's file system.
class LinkedFromCache {
public:
    // The callback below keeps `this` and the object keeps a reference to the root, so it must
    // stay where it was built and must not outlive the TempRoot.
    explicit LinkedFromCache(const TempRoot& root) : root_(root) {
        for (const std::string v : {"1.0.0", "2.0.0"}) {
            write_behind_its_times(v, "package.json", R"({"name":"@tavrin/agent","version":")" + v + "\"}");
            write_behind_its_times(v, "dist/index.js", "module.exports = '" + v + "';\n");
        }
        runner_.on("bun", "add", [this](const ChildCommand& c) {
            const std::string& wanted = c.args.back();
            const std::string v = wanted.substr(wanted.rfind('@') + 1);
            // Removes only the names in node_modules; the cached files live on through their names
            // in the cache. It is needed because a hard link cannot be made over an existing name.
            fs::remove_all(root_.path("node_modules/@tavrin/agent"));
            root_.mkdir("node_modules/@tavrin/agent/dist");
            for (const char* file : {"package.json", "dist/index.js"}) {
                // A hard link is the same file under a second name, so the installed file has the
                // cached one's inode, birth time and modification time, and a later write in place
                // through either name shows in both.
                fs::create_hard_link(root_.path(cached(v, file)), root_.path(std::string("node_modules/@tavrin/agent/") + file));
            }
            root_.write("package.json", R"({"dependencies":{"@tavrin/agent":")" + v + "\"}}");
            return exited(0);
        });
    }

    void install(const std::string& version) {
        ASSERT_TRUE(install_package(root_.context(runner_), "@tavrin/agent", version).success);
    }

    static std::string cached(const std::string& version, const std::string& file) { return "cache/" + version + "/" + file; }

    /// Writes the cached file of `version` in place, then sets its
    /// modification time back to what it always is.
    void write_behind_its_times(const std::string& version, const std::string& file, const std::string& content) const {
        const std::string path = root_.path(cached(version, file)).string();
        root_.mkdir(fs::path(path).parent_path().string());
        {
            // Truncating keeps an existing file's inode and birth time, which removing and
            // creating it again would not. The block closes the stream before the times are set;
            // otherwise a late flush would move the modification time again.
            std::ofstream out(path, std::ios::in | std::ios::out | std::ios::trunc);
            if (!out) std::ofstream(path) << content;
            else out << content;
        }
        // Access and modification time both get the same fixed second. utimensat cannot set the
        // birth time, which is how a replaced file can still be told from the one that was hashed.
        const timespec times[2] = {{1767225600, 0}, {1767225600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

private:
    const TempRoot& root_;
    ScriptedRunner runner_;
};

TEST(Baseline, FilesLinkedAgainFromBunsCacheAreTakenAsTheyWereHashed) {
    {
        struct statx st{};
        TempRoot probe;
        // statx can succeed without filling in the birth time, so the mask is checked as well as
        // the return value.
        if (::statx(AT_FDCWD, probe.path().c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME)) {
            GTEST_SKIP() << "the file system of the temporary directory tells no birth times";
        }
    }
    struct Case {
        const char* what;
        /// Done to the cached 1.0.0 while 2.0.0 is installed.
        std::function<void(const LinkedFromCache&, const TempRoot&)> meanwhile;
        std::vector<std::string> modified;  ///< what verify says of 1.0.0 linked again
    };
    // The new content is as long as the old, so size tells nothing. Rewritten in place with its
    // time set back, the file looks like the one hashed before; the earlier hash is kept and
    // verify shows the new bytes as modified. With a new modification time, or as a newly created
    // file, it is hashed afresh, and the new baseline matches it.
    const std::vector<Case> cases = {
        {"nothing", [](const LinkedFromCache&, const TempRoot&) {}, {}},
        // What was installed as 1.0.0 stays what verify compares with.
        {"its main file rewritten behind its times",
         [](const LinkedFromCache& cache, const TempRoot&) {
             cache.write_behind_its_times("1.0.0", "dist/index.js", "module.exports = 'x.0.0';\n");
         },
         {"dist/index.js"}},
        {"its main file rewritten",
         [](const LinkedFromCache&, const TempRoot& root) {
             root.write(LinkedFromCache::cached("1.0.0", "dist/index.js"), "module.exports = 'x.0.0';\n");
         },
         {}},
        {"its main file replaced by another file with the same times",
         [](const LinkedFromCache& cache, const TempRoot& root) {
             fs::remove(root.path(LinkedFromCache::cached("1.0.0", "dist/index.js")));
             cache.write_behind_its_times("1.0.0", "dist/index.js", "module.exports = 'x.0.0';\n");
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        LinkedFromCache cache(root);
        cache.install("1.0.0");
        // Installing 2.0.0 in between takes 1.0.0 out of node_modules, so the third install has to
        // rely on what the baseline remembers of files no longer installed.
        cache.install("2.0.0");
        c.meanwhile(cache, root);
        cache.install("1.0.0");
        // 2.0.0's files are remembered for going there again.
        const nlohmann::json baseline = nlohmann::json::parse(slurp(root.path(kBaseline)));
        // The two are 2.0.0's package.json and dist/index.js, the only files that version has.
        EXPECT_EQ(baseline["earlier"].size(), 2u) << baseline["earlier"];
        const VerifyResult v = verify_package(root.context(), "@tavrin/agent");
        EXPECT_EQ(v.modified, c.modified);
        // Recorded at an operator's word, each file is read as it is now.
        ASSERT_TRUE(record_package_baseline(root.context(), "@tavrin/agent").success);
        // A baseline made on request does not reuse the earlier hashes, so even the file rewritten
        // behind its times matches from here on.
        EXPECT_EQ(verify_package(root.context(), "@tavrin/agent").intact, true);
    }
}

// A file written moments before it is hashed could be written again within the same tick of the
// clock and keep the same modification time. An "id" would then vouch for bytes that were never
// hashed, so none is recorded. The cache test above sets its times far back for this reason.
TEST(Baseline, AFileModifiedJustBeforeItIsHashedGetsNoIdentity) {
    TempRoot root;
    install_agent(root);
    const nlohmann::json baseline = nlohmann::json::parse(slurp(root.path(kBaseline)));
    for (const auto& entry : baseline["files"]) EXPECT_FALSE(entry.contains("id")) << entry;
}

}  // namespace
}  // namespace kestrine::testing
