// Hostile clients and hostile package files: nothing is installed from
// anywhere but the registry, no option reaches a child, nothing of the
// service's own is written outside the install root through a link, links
// are followed only where a plain path would lead (never through the
// kernel's magic links, never into a FIFO or device), and no file makes the
// service crash or hang.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;

// Throws when the line is not JSON or has no "result", so an error answer fails the test instead
// of comparing as null.
nlohmann::json result_of(const std::string& line) { return nlohmann::json::parse(line).at("result"); }

/// The SHA-256 of a file, by the system's own tool.
std::string sha256_of(const fs::path& path) {
    // sha256sum prints 64 hex digits before the file name, so reading 64 bytes takes just the
    // digest. If the file is missing nothing is read, and the string shrinks to empty. The path
    // stands in single quotes and must hold none.
    std::string out(64, '\0');
    FILE* p = popen(("sha256sum '" + path.string() + "'").c_str(), "r");
    if (!p) return {};
    out.resize(fread(out.data(), 1, out.size(), p));
    pclose(p);
    return out;
}

std::string params(const std::string& name, const std::optional<std::string>& version = std::nullopt) {
    // dump() escapes the name, so a quote or a newline in it cannot break the request line. It
    // throws on text that is not UTF-8. Without a version the field is left out altogether, which
    // is not the same request as one with an empty version.
    nlohmann::json p = {{"packageName", name}};
    if (version) p["version"] = *version;
    return p.dump();
}

// Each bad string gets a sandbox of its own, with a bun that would succeed and leave a line in the
// call log. The proof that nothing ran is therefore the empty log, not the refusal text alone. One
// process answers the whole batch, so a refusal must not end the service either.
TEST(Hostile, PackageSpecsOtherThanRegistryNamesAndVersionsRunNothing) {
    // The last name is made of plain letters, so its length of 215 is what gets it refused.
    const std::vector<std::string> names = {
        "/abs/dir", "../../x", "./x", "github:u/r", "git@host:u/r", "@tavrin/agent@file:/x", " file:/x",
        "@tavrin/../../etc", "http://host/x.tgz", "git+file:///repo", "npm:other@1", "-g", "@tavrin/", "@/x",
        "@tavrin/.hidden", "@tavrin/_x", "@tavrin/a/b", "a b", "caf\xc3\xa9", "", std::string(215, 'a')};
    const std::vector<std::string> versions = {
        "file:/tmp/x", "link:/dir", "../../x", "http://host/x.tgz", "git+file:///repo", "npm:other@1",
        " file:/x", "github:u/r", "1.0.0/../x", "~/x", "1.0.0\n"};
    // Gives the refused requests a real dependency to act on. It is also the source of the "1.0.0"
    // in the rollback answers further down: the caret of "^1.0.0" is dropped.
    const std::string installed = R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})";

    for (const std::string& name : names) {
        Sandbox box;
        box.add_fake("bun", "exit 0");
        box.write_file("package.json", installed);
        RunResult r = box.run(request("1", "install", params(name)) + request("2", "update", params(name)) +
                              request("3", "rollback", params(name)));
        // ASSERT rather than EXPECT, because the indexing below would run past the end of a
        // shorter list.
        ASSERT_EQ(r.lines().size(), 3u) << name;
        const std::string message = "Invalid package name: " + name;
        // A refused name is never looked up on disk, and nothing changed.
        const nlohmann::json refused = {
            {"packageName", name}, {"installed_version", nullptr}, {"changed", false}, {"error_kind", "invalid"}};
        // Each expected answer is built from the fields particular to its method, then merged with
        // the shared ones in `refused`. Whole objects are compared, so an extra or missing field
        // fails too. For a bad name the methods differ in their placeholder: install says
        // "latest", the other two "unknown".
        nlohmann::json install = {
            {"success", false}, {"version", "latest"}, {"previous_version", nullptr}, {"message", message}};
        install.update(refused);
        nlohmann::json update = {
            {"success", false}, {"version", "unknown"}, {"previous_version", nullptr}, {"message", message}};
        update.update(refused);
        nlohmann::json rollback = {
            {"success", false}, {"previous_version", "unknown"}, {"current_version", "unknown"}, {"message", message}};
        rollback.update(refused);
        EXPECT_EQ(result_of(r.lines()[0]), install);
        EXPECT_EQ(result_of(r.lines()[1]), update);
        EXPECT_EQ(result_of(r.lines()[2]), rollback);
        EXPECT_TRUE(box.calls().empty()) << name;
        // A backups directory here would mean that a change had been started before the name was
        // checked.
        EXPECT_FALSE(fs::exists(box.root() / "backups")) << name;
    }

    for (const std::string& version : versions) {
        Sandbox box;
        box.add_fake("bun", "exit 0");
        box.write_file("package.json", installed);
        // A stored record with a hostile version is not installed either.
        box.write_file("backups/tavrin-agent.json", nlohmann::json({{"package", "@tavrin/agent"}, {"version", version}}).dump());
        // The same bad version arrives by two routes: install takes it from the client, rollback
        // from the record written above. Both must end in the same message.
        RunResult r = box.run(request("1", "install", params("@tavrin/agent", version)) +
                              request("2", "rollback", params("@tavrin/agent")));
        ASSERT_EQ(r.lines().size(), 2u) << version;
        const std::string message = "Invalid version: " + version;
        // Nothing is unpacked in this root, and a refusal changes nothing.
        const nlohmann::json refused = {
            {"packageName", "@tavrin/agent"}, {"installed_version", nullptr}, {"changed", false}, {"error_kind", "invalid"}};
        nlohmann::json install = {
            {"success", false}, {"version", version}, {"previous_version", nullptr}, {"message", message}};
        install.update(refused);
        // Unlike a refused name, the valid name is looked up in package.json, so both versions
        // read "1.0.0" instead of "unknown".
        nlohmann::json rollback = {
            {"success", false}, {"previous_version", "1.0.0"}, {"current_version", "1.0.0"}, {"message", message}};
        rollback.update(refused);
        EXPECT_EQ(result_of(r.lines()[0]), install);
        EXPECT_EQ(result_of(r.lines()[1]), rollback);
        EXPECT_TRUE(box.calls().empty()) << version;
    }
}

// The counterpart of the refusals: odd but valid specs must arrive unchanged. Name and version are
// joined with an @ into a single argument, with spaces, < and > intact, which shows that no shell
// splits or interprets them.
TEST(Hostile, RangesTagsAndScopedNamesStillReachThePackageManager) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    RunResult r = box.run(request("1", "install", params("@tavrin/agent.v2~x", ">=1.2.3-rc.1+b <2 || ^3.x"))
                          + request("2", "install", params("left-pad", "next")) +
                          request("3", "install", params("@tavrin/agent", "")));
    ASSERT_EQ(r.lines().size(), 3u);
    for (const std::string& line : r.lines()) EXPECT_EQ(result_of(line)["success"], true) << line;
    // The log separates arguments with |, and the range itself contains ||. Comparing whole lines
    // avoids having to split them.
    EXPECT_EQ(box.calls(), (std::vector<std::string>{"bun|/opt/kestrine|add|@tavrin/agent.v2~x@>=1.2.3-rc.1+b <2 || ^3.x",
                                                     "bun|/opt/kestrine|add|left-pad@next",
                                                     "bun|/opt/kestrine|add|@tavrin/agent@"}));
}

// The three directory names separate two checks. "-Hhost" would be read as an option by systemctl,
// so it must reach no command. "a b" will do as a service name but not as a package name, so it
// reaches systemctl and not bun. "agent" reaches both.
TEST(Hostile, ScopeDirectoriesNamedLikeOptionsOrPathsReachNoChild) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    // Prints the Name=value lines that systemctl show gives for the requested properties; the
    // service joins the first two as "active/running".
    box.add_fake("systemctl", "printf 'ActiveState=active\\nSubState=running\\nMainPID=7\\n'");
    for (const char* dir : {"-Hhost", "a b", "agent"}) box.write_file(fs::path("node_modules/@tavrin") / dir / "package.json", "{}");
    RunResult r = box.run(request("1", "health") + request("2", "updateAll"));
    ASSERT_EQ(r.lines().size(), 2u) << r.err;
    const auto health = result_of(r.lines()[0]);
    // Two of the three services are active/running, and the answer is still unhealthy.
    EXPECT_EQ(health["healthy"], false);
    std::map<std::string, std::string> states;
    for (const auto& s : health["services"]) states[s["name"]] = s["status"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"-Hhost", "unknown"}, {"a b", "active/running"}, {"agent", "active/running"}}));

    std::map<std::string, nlohmann::json> updates;
    // Keyed by message, so the order of the answers does not matter. A message that never came
    // yields a null through operator[], which fails the comparison below rather than throwing.
    for (const auto& u : result_of(r.lines()[1])) updates[u["message"]] = u["error_kind"];
    EXPECT_EQ(updates["Invalid package name: @tavrin/-Hhost"], "invalid") << r.lines()[1];
    EXPECT_EQ(updates["Invalid package name: @tavrin/a b"], "invalid") << r.lines()[1];

    std::vector<std::string> calls = box.calls();
    // The order of the calls is not part of this test. The full list is compared, so a call for
    // "-Hhost" would show up as an extra line.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"bun|/opt/kestrine|add|@tavrin/agent", "systemctl|/|show|a b|--property=ActiveState,SubState,MainPID",
                                               "systemctl|/|show|agent|--property=ActiveState,SubState,MainPID"}));
}

// Install would write a record into backups and rollback would read one from it, so the two
// requests try the link in both directions.
TEST(Hostile, SymlinkedBackupsDirectoryIsNeitherWrittenNorRead) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})");
    // The link points at a directory outside the install root that holds a
    // record of its own.
    fs::create_directories(box.base() / "elsewhere");
    // A well-formed record with an acceptable version: were it read through the link, rollback
    // would run bun with 0.0.1 instead of answering "No backup found".
    const std::string planted = R"({"package":"@tavrin/agent","version":"0.0.1"})";
    std::ofstream(box.base() / "elsewhere/tavrin-agent.json") << planted;
    fs::create_directory_symlink(box.base() / "elsewhere", box.root() / "backups");
    RunResult r = box.run(request("1", "install", params("@tavrin/agent", "2.0.0")) +
                          request("2", "rollback", params("@tavrin/agent")));
    ASSERT_EQ(r.lines().size(), 2u);
    // No record can be kept through the link: the change does not start.
    EXPECT_EQ(result_of(r.lines()[0])["success"], false);
    // The link does lead to a real directory, yet the error is "Not a directory": the link itself
    // is judged, not its target.
    EXPECT_EQ(result_of(r.lines()[0])["message"], "Failed to run bun add: could not stage the backup record of @tavrin/agent: "
                                                  "Not a directory (os error 20)");
    EXPECT_EQ(result_of(r.lines()[1])["message"], "No backup found");
    EXPECT_EQ(read_file(box.base() / "elsewhere/tavrin-agent.json"), planted);
    // Reading the planted file back shows that it was not overwritten; counting the entries shows
    // that no staged or temporary file was left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(box.base() / "elsewhere")) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(box.calls().empty());
}

// The main file is found through links wherever they lead, but its text may not climb or start at
// the root. "inside" and "outside" are different contents, so the checksum tells which file was
// read.
TEST(Hostile, VerifyFollowsLinksInMainButNotDotDotOrAbsoluteMains) {
    Sandbox box;
    const fs::path pkg = box.root() / "node_modules/@tavrin/agent";
    box.write_file("node_modules/@tavrin/agent/dist/index.js", "inside");
    std::ofstream(box.base() / "secret") << "outside";
    fs::create_symlink(box.base() / "secret", pkg / "dist/abs.js");            // absolute, outside
    // The service sees dist six directories below /, and the link climbs eight. Surplus ".." steps
    // stay at /, so the absolute path that follows resolves from there.
    fs::create_symlink("../../../../../../../.." + (box.base() / "secret").string(), pkg / "dist/rel.js");  // relative
    fs::create_symlink("index.js", pkg / "dist/ok.js");                        // inside
    fs::create_directory_symlink(box.base(), pkg / "dist/up");                 // a directory outside
    // /proc/self/root is a link that the kernel resolves itself, not by walking a stored path.
    fs::create_symlink("/proc/self/root/etc/hostname", pkg / "dist/magic.js"); // through a magic link
    struct Case {
        std::string main;
        bool outside;  ///< hashes the file outside, else dist/index.js
        bool success = true;
    };
    // The fallback shows in the "../secret" and absolute rows: such a main is passed over and
    // dist/index.js is hashed instead. The absolute row names the same file that dist/abs.js
    // reaches through a link, so the spelling makes the difference, not the target. The magic link
    // does not fall back; there verify fails.
    const std::vector<Case> cases = {{"dist/abs.js", true},       {"dist/rel.js", true},
                                     {"dist/ok.js", false},       {"dist/up/secret", true},
                                     {"../secret", false},        {box.base().string() + "/secret", false},
                                     {"dist/magic.js", false, false}};
    for (const Case& c : cases) {
        // One run per "main", since the manifest is read afresh each time.
        box.write_file("node_modules/@tavrin/agent/package.json", nlohmann::json({{"version", "1.0.0"}, {"main", c.main}}).dump());
        RunResult r = box.run(request("1", "verify", params("@tavrin/agent")));
        ASSERT_EQ(r.lines().size(), 1u) << r.err;
        const auto v = result_of(r.lines()[0]);
        EXPECT_EQ(v["success"], c.success) << c.main << v;
        if (!c.success) continue;
        EXPECT_EQ(v["checksum"], sha256_of(c.outside ? box.base() / "secret" : pkg / "dist/index.js")) << c.main;
    }
}

/// One link set-up an operator makes on purpose, all leading out of the
/// install root, and what one request answers with it in place.
struct LinkCase {
    const char* what;
    std::function<void(Sandbox&)> set_up;
    std::string request;
    // Receives the result of the first answer. Where `request` holds a second line, that one is
    // judged by the calls it left in the box.
    std::function<void(const nlohmann::json& result, Sandbox& box)> check;
};

TEST(Hostile, LinksOperatorsMakeAreFollowedWhereverTheyLead) {
    // A sibling of opt under base(), so it lies outside the install root and the service sees it
    // at its own path. It goes away with the sandbox.
    const auto elsewhere = [](Sandbox& box) { return box.base() / "elsewhere"; };
    // The cases capture this helper by reference, so they must not outlive the test body; the loop
    // at its end runs them in time.
    const auto write_elsewhere = [&](Sandbox& box, const std::string& relative, const std::string& content) {
        const fs::path path = elsewhere(box) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    };
    const std::vector<LinkCase> cases = {
        {"a scope entry linked to a package directory elsewhere",
         [&](Sandbox& box) {
             write_elsewhere(box, "tool-pkg/package.json", R"({"version":"1.2.0"})");
             fs::create_directories(box.root() / "node_modules/@tavrin");
             fs::create_directory_symlink(elsewhere(box) / "tool-pkg", box.root() / "node_modules/@tavrin/tool");
         },
         request("1", "list") + request("2", "health"),
         [](const nlohmann::json& list, Sandbox& box) {
             // nlohmann::json keeps object keys sorted, so dump() gives one fixed text whatever
             // order the service wrote its fields in.
             EXPECT_EQ(list.dump(), R"([{"installed":true,"name":"@tavrin/tool","service":"tool","version":"1.2.0"}])");
             // This call comes from the health request: a linked entry counts as a service just as
             // a real directory does.
             EXPECT_EQ(box.calls(), (std::vector<std::string>{"systemctl|/|show|tool|--property=ActiveState,SubState,MainPID"}));
         }},
        {"the scope directory linked elsewhere",
         [&](Sandbox& box) {
             write_elsewhere(box, "scope/agent/package.json", R"({"version":"2.0.0"})");
             fs::create_directories(box.root() / "node_modules");
             // Here @tavrin itself is the link, one level higher than in the case before, and the
             // package inside it is a real directory.
             fs::create_directory_symlink(elsewhere(box) / "scope", box.root() / "node_modules/@tavrin");
         },
         request("1", "list"),
         [](const nlohmann::json& list, Sandbox&) {
             EXPECT_EQ(list.dump(), R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"2.0.0"}])");
         }},
        {"the root manifest linked to a file elsewhere",
         [&](Sandbox& box) {
             write_elsewhere(box, "package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.0"}})");
             fs::create_symlink(elsewhere(box) / "package.json", box.root() / "package.json");
             box.write_file("backups/tavrin-agent.json", R"({"package":"@tavrin/agent","version":"1.3.0"})");
         },
         request("1", "rollback", params("@tavrin/agent")),
         [](const nlohmann::json& r, Sandbox& box) {
             // Each version has one source: 1.4.0 can come only from the linked manifest, and the
             // 1.3.0 passed to bun only from the record.
             EXPECT_EQ(r["previous_version"], "1.4.0") << r;
             EXPECT_EQ(box.calls(), (std::vector<std::string>{"bun|/opt/kestrine|add|@tavrin/agent@1.3.0"}));
         }},
        {"a package manifest linked to a file elsewhere",
         [&](Sandbox& box) {
             write_elsewhere(box, "agent.json", R"({"version":"1.5.0"})");
             box.write_file("node_modules/@tavrin/agent/dist/index.js", "x");
             fs::create_symlink(elsewhere(box) / "agent.json", box.root() / "node_modules/@tavrin/agent/package.json");
         },
         request("1", "installedInfo"),
         [](const nlohmann::json& infos, Sandbox&) {
             ASSERT_EQ(infos.size(), 1u);
             EXPECT_EQ(infos[0]["version"], "1.5.0");
             // The manifest lies elsewhere, yet the install time must still be reported, as a
             // string.
             EXPECT_TRUE(infos[0]["installedAt"].is_string()) << infos;
         }},
        {"dist linked to a directory elsewhere",
         [&](Sandbox& box) {
             write_elsewhere(box, "build/index.js", "1234567");
             write_elsewhere(box, "build/chunk.js", "123");
             box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
             fs::create_directory_symlink(elsewhere(box) / "build", box.root() / "node_modules/@tavrin/agent/dist");
         },
         request("1", "sizes"),
         [](const nlohmann::json& sizes, Sandbox&) {
             // 7 bytes of index.js and 3 of chunk.js make 10 in 2 files.
             EXPECT_EQ(sizes.dump(), R"([{"distSizeBytes":10,"fileCount":2,"packageName":"@tavrin/agent","version":"1.0.0"}])");
         }},
        {"a link inside dist to a directory outside the package",
         [&](Sandbox& box) {
             write_elsewhere(box, "assets/logo.svg", "<svg/>");
             box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
             box.write_file("node_modules/@tavrin/agent/dist/index.js", "1234");
             fs::create_directory_symlink(elsewhere(box) / "assets", box.root() / "node_modules/@tavrin/agent/dist/assets");
         },
         request("1", "sizes"),
         [](const nlohmann::json& sizes, Sandbox&) {
             // 4 bytes of index.js and the 6 of "<svg/>" reached through the link make 10 in 2
             // files.
             EXPECT_EQ(sizes.dump(), R"([{"distSizeBytes":10,"fileCount":2,"packageName":"@tavrin/agent","version":"1.0.0"}])");
         }},
        {"a package path that is a regular file",
         [&](Sandbox& box) { box.write_file("node_modules/@tavrin/agent", "not a directory"); },
         request("1", "verify", params("@tavrin/agent")),
         [](const nlohmann::json& v, Sandbox&) {
             // The path exists, so the message speaks of dist; a package that is absent altogether
             // gets "Package not found in node_modules" instead.
             EXPECT_EQ(v.dump(), R"({"added":null,"changed_files":null,"checksum":null,"distExists":false,"intact":null,"message":"dist/ directory not found",)"
                                 R"("missing":null,"modified":null,"packageName":"@tavrin/agent","success":false,"version":"unknown"})");
         }},
        // What the hardening keeps: no FIFO is waited on, no magic link is
        // followed, however a link reaches it.
        {"a package manifest linked to a FIFO elsewhere",
         [&](Sandbox& box) {
             fs::create_directories(elsewhere(box));
             // Nothing opens this FIFO for writing, so an ordinary open for reading would block
             // for good, and the test with it, since run() waits without a time limit.
             ASSERT_EQ(mkfifo((elsewhere(box) / "fifo").c_str(), 0644), 0);
             fs::create_directories(box.root() / "node_modules/@tavrin/agent");
             fs::create_symlink(elsewhere(box) / "fifo", box.root() / "node_modules/@tavrin/agent/package.json");
         },
         request("1", "list"),
         [](const nlohmann::json& list, Sandbox&) {
             EXPECT_EQ(list.dump(), R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"unknown"}])");
         }},
        {"a scope entry and a root manifest through /proc/self/root",
         [&](Sandbox& box) {
             write_elsewhere(box, "tool-pkg/package.json", R"({"version":"1.2.0"})");
             write_elsewhere(box, "package.json", R"({"dependencies":{"@tavrin/agent":"1.0.0"}})");
             fs::create_directories(box.root() / "node_modules/@tavrin");
             // The target is the same kind of package directory that the first case accepts
             // through a plain link; only the route through /proc differs.
             fs::create_directory_symlink("/proc/self/root" + (elsewhere(box) / "tool-pkg").string(),
                                          box.root() / "node_modules/@tavrin/tool");
             fs::create_symlink("/proc/self/root" + (elsewhere(box) / "package.json").string(), box.root() / "package.json");
         },
         request("1", "list") + request("2", "rollback", params("@tavrin/agent")),
         [](const nlohmann::json& list, Sandbox& box) {
             // The entry is missing from the list altogether, whereas a package whose manifest
             // cannot be read is still listed, with version "unknown".
             EXPECT_EQ(list.dump(), "[]");
             EXPECT_TRUE(box.calls().empty());
         }},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.add_fake("systemctl", "printf 'ActiveState=active\\nSubState=running\\nMainPID=7\\n'");
        box.add_fake("bun", "exit 0");
        // Runs after the fakes are in place and before the service starts, since the service must
        // find the links on its first look.
        c.set_up(box);
        RunResult r = box.run(c.request);
        ASSERT_FALSE(r.lines().empty()) << r.err;
        c.check(result_of(r.lines()[0]), box);
    }
}

// Each case spoils one owner or mode on the way to the packages, then sends three changes and one
// report to the same process. The refusal must name the spoiled path and the reason, and the
// report must still answer.
TEST(Hostile, AnInstallRootOthersCanChangeIsRefusedForChangesAndStillReported) {
    struct Case {
        const char* what;
        std::function<fs::path(Sandbox&)> spoil;  ///< returns the path named in the refusal
        std::string wrong;
    };
    const auto file = [](Sandbox& box, const std::string& name) {
        // package.json needs a dependency to be a useful manifest; the other file is left empty
        // because its owner is what counts.
        box.write_file(name, name == "package.json" ? R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})" : "");
        return box.root() / name;
    };
    const std::vector<Case> cases = {
        {"a root writable by all", [](Sandbox& box) { fs::permissions(box.root(), fs::perms::all); return box.root(); },
         "writable by others"},
        {"a root manifest writable by its group",
         [&](Sandbox& box) {
             const fs::path p = file(box, "package.json");
             fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
             return p;
         },
         "writable by its group"},
        {"a bunfig.toml of another user",
         [&](Sandbox& box) {
             const fs::path p = file(box, "bunfig.toml");
             // EXPECT, because ASSERT returns without a value and this lambda must return a path.
             // Giving a file to another user takes privileges, so the case needs a test run that
             // has them.
             EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
             return p;
         },
         "owned by uid 65534"},
        {"a scope directory writable by all",
         [&](Sandbox& box) {
             fs::create_directories(box.root() / "node_modules/@tavrin");
             fs::permissions(box.root() / "node_modules/@tavrin", fs::perms::all);
             return box.root() / "node_modules/@tavrin";
         },
         "writable by others"},
        {"a sticky parent, as /tmp is",
         [](Sandbox& box) {
             fs::permissions(box.root().parent_path(), fs::perms::all | fs::perms::sticky_bit);
             // Already the service's name for the directory. The rewriting below covers paths
             // under root(), and this one is its parent. The sticky bit does not excuse the write
             // permission.
             return fs::path("/opt");
         },
         "writable by others"},
        {"a root manifest linked through a link in another user's directory",
         [&](Sandbox& box) {
             // The manifest resolves through ops/cur into cfg. The file and cfg keep their
             // ordinary owner; what is refused is ops, where the link in the middle of the chain
             // lives.
             const fs::path cfg = box.base() / "cfg", ops = box.base() / "ops";
             fs::create_directories(cfg);
             fs::create_directories(ops);
             std::ofstream(cfg / "package.json") << R"({"dependencies":{}})";
             fs::create_directory_symlink(cfg, ops / "cur");
             EXPECT_EQ(chown(ops.c_str(), 65534, 65534), 0);
             fs::create_symlink(ops / "cur/package.json", box.root() / "package.json");
             return ops;
         },
         "owned by uid 65534"},
        {"a root manifest linked into a directory all can write",
         [&](Sandbox& box) {
             const fs::path shared = box.base() / "shared";
             fs::create_directories(shared);
             std::ofstream(shared / "package.json") << R"({"dependencies":{}})";
             fs::permissions(shared, fs::perms::all);
             // Here the directory holding the target is named, not the file: whoever can write
             // there could replace the file.
             fs::create_symlink(shared / "package.json", box.root() / "package.json");
             return shared;
         },
         "writable by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.add_fake("bun", "exit 0");
        box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
        // With a package unpacked and a record to return to, install, update and rollback each
        // have something to do, so the refusal is what stops them.
        box.write_file("backups/tavrin-agent.json", R"({"package":"@tavrin/agent","version":"0.9.0"})");
        fs::path named = c.spoil(box);
        // The service sees the sandbox's root as /opt/kestrine.
        std::string shown = named.string();
        // For example, <base>/opt/kestrine/package.json becomes /opt/kestrine/package.json, while
        // <base>/ops stays as it is, since the service sees that path unchanged.
        if (shown.starts_with(box.root().string())) shown = "/opt/kestrine" + shown.substr(box.root().string().size());
        RunResult r = box.run(request("1", "install", params("@tavrin/agent")) + request("2", "update", params("@tavrin/agent")) +
                              request("3", "rollback", params("@tavrin/agent")) + request("4", "list"));
        ASSERT_EQ(r.lines().size(), 4u) << r.err;
        const std::string message = "Refusing to change packages: " + shown + " is " + c.wrong;
        // The first three answers are the changes; the fourth is the list, checked separately
        // below.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(result_of(r.lines()[k])["success"], false) << r.lines()[k];
            EXPECT_EQ(result_of(r.lines()[k])["message"], message) << r.lines()[k];
        }
        EXPECT_EQ(result_of(r.lines()[3]).size(), 1u) << "reports keep working";
        EXPECT_TRUE(box.calls().empty());
        // The refusal must also reach the log on standard error, with the same words as the
        // answer.
        EXPECT_NE(r.err.find("ERROR kestrine_core: " + message), std::string::npos) << r.err;
        fs::permissions(box.root().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                      fs::perms::others_read | fs::perms::others_exec);
    }
}

// Checks that a long name is cut at 1024 bytes without splitting a character, and that the message
// gives its full length.
TEST(Hostile, LongClientTextIsQuotedCutInMessagesAndLogLines) {
    struct Case {
        const char* what;
        std::string name;
        std::string kept;  ///< what the message keeps of it
    };
    std::string accents;
    for (int i = 0; i < 2000; ++i) accents += "\xC3\xA9";  // é, two bytes: 1024 is not a boundary after 1 byte
    // In the second case one byte and 511 two-byte characters make 1023. The next character would
    // end at 1025, so the cut falls back to 1023, and the message still reports all 4001 bytes.
    const std::vector<Case> cases = {
        {"control bytes", std::string(300000, '\x7f'), std::string(1024, '\x7f')},
        {"two-byte characters", "x" + accents, "x" + accents.substr(0, 1022)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.set_env("KESTRINE_LOG", "info");
        RunResult r = box.run(request("1", "install", params(c.name)));
        ASSERT_EQ(r.lines().size(), 1u) << r.err.substr(0, 1000);
        const std::string message =
            "Invalid package name: " + c.kept + " [... " + std::to_string(c.name.size()) + " bytes in all]";
        EXPECT_EQ(result_of(r.lines()[0])["message"], message);
        // The log's lines quote it cut as well (escaped, at most six bytes
        // to a byte).
        std::istringstream lines(r.err);
        // A name cut at 1024 bytes takes at most 6144 once escaped, which leaves room for the rest
        // of the line below 8000. The 300000 bytes uncut would go far beyond that.
        for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 8000u) << line.substr(0, 200);
    }
}

// A walk that followed each path would reach the last layer 16,777,216 times, so finishing at all
// already shows that directories are remembered.
TEST(Hostile, LinkGraphsAndNamesThatAreNotUtf8AreMeasuredOnce) {
    Sandbox box;
    // 24 layers of doubled links: 2^24 paths through 25 directories.
    const fs::path dist = box.root() / "node_modules/@tavrin/graph/dist";
    // Every layer holds one file of two bytes, and each layer but the last has two links to the
    // next one.
    for (int i = 0; i <= 24; ++i) {
        box.write_file("node_modules/@tavrin/graph/dist/L" + std::to_string(i) + "/f", "12");
        if (i == 24) break;
        for (const char* link : {"a", "b"}) {
            // The target is relative to the directory holding the link: from dist/L0, "../L1" is
            // dist/L1. It dangles until the next round creates that directory.
            fs::create_directory_symlink("../L" + std::to_string(i + 1), dist / ("L" + std::to_string(i)) / link);
        }
    }
    // The literal is split because a hex escape takes in as many hex digits as follow, and the "e"
    // of "ent" is one.
    box.write_file("node_modules/@tavrin/ag\xff" "ent/dist/index.js", "1234567");
    box.write_file("node_modules/@tavrin/ag\xff" "ent/package.json", R"({"version":"1.0.0"})");
    RunResult r = box.run(request("1", "sizes") + request("2", "installedInfo"));
    ASSERT_EQ(r.lines().size(), 2u) << r.err;
    std::map<std::string, std::uint64_t> sizes, files;
    for (const auto& p : result_of(r.lines()[0])) {
        sizes[p["packageName"]] = p["distSizeBytes"];
        files[p["packageName"]] = p["fileCount"];
    }
    // 25 files of 2 bytes, each counted once although links lead to it by many paths.
    EXPECT_EQ(sizes["@tavrin/graph"], 50u);
    EXPECT_EQ(files["@tavrin/graph"], 25u);
    // EF BF BD is the UTF-8 form of the replacement character, which stands in for the invalid
    // byte in the answer. The size of 7 shows that the directory was still opened by its real
    // name.
    EXPECT_EQ(sizes["@tavrin/ag\xEF\xBF\xBD" "ent"], 7u);
    for (const auto& p : result_of(r.lines()[1])) {
        if (p["packageName"] == "@tavrin/ag\xEF\xBF\xBD" "ent") {
            EXPECT_EQ(p["distSizeBytes"], 7u);
            EXPECT_TRUE(p["installedAt"].is_string()) << p;
            EXPECT_EQ(p["version"], "1.0.0");
        }
    }
}

// Places kernel files where a manifest, a main file and directories under dist are expected.
// Reading /proc/kmsg can block until the kernel logs something, so a service that read it might
// not answer.
TEST(Hostile, PseudoFileSystemsAreNeitherReadNorWalked) {
    Sandbox box;
    box.add_fake("systemctl", "exit 0");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
    box.write_file("node_modules/@tavrin/agent/dist/index.js", "12345");
    // A bind mount needs an existing file to cover; the prelude mounts over this one.
    box.write_file("node_modules/@tavrin/agent/dist/kmsg", "placeholder");
    fs::create_directory_symlink("/sys", box.root() / "node_modules/@tavrin/agent/dist/sys");
    fs::create_directory_symlink("/proc", box.root() / "node_modules/@tavrin/agent/dist/proc");
    fs::create_directories(box.root() / "node_modules/@tavrin/paged");
    // Used for a package manifest here and for the root manifest below. Both must count as
    // unreadable: the package is listed with version "unknown", and rollback finds nothing
    // installed.
    fs::create_symlink("/proc/self/pagemap", box.root() / "node_modules/@tavrin/paged/package.json");
    fs::create_symlink("/proc/self/pagemap", box.root() / "package.json");

    RunOptions options;
    // The main file is a file of /proc in place (a bind mount, not a link).
    options.prelude = "mount --bind /proc/kmsg /opt/kestrine/node_modules/@tavrin/agent/dist/kmsg || exit 98";
    // Replaces the manifest written above, so that verify picks the mounted file as its main file.
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0","main":"dist/kmsg"})");
    RunResult r = box.run(request("1", "list") + request("2", "sizes") + request("3", "installedInfo") +
                              request("4", "verify", params("@tavrin/agent")) +
                              request("5", "rollback", params("@tavrin/agent")),
                          options);
    // If the mount fails, the prelude exits with 98 before the service starts, and this count
    // catches it.
    ASSERT_EQ(r.lines().size(), 5u) << r.err;
    std::map<std::string, std::string> versions;
    for (const auto& p : result_of(r.lines()[0])) versions[p["name"]] = p["version"];
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"@tavrin/agent", "1.0.0"}, {"@tavrin/paged", "unknown"}}));
    for (const auto& s : result_of(r.lines()[1])) {
        // index.js and the placeholder under the mount point are all that counts.
        if (s["packageName"] == "@tavrin/agent") EXPECT_EQ(s["fileCount"], 2) << s;
    }
    const auto verify = result_of(r.lines()[3]);
    EXPECT_EQ(verify["success"], false) << verify;
    // The read is refused with an error of its own and logged, instead of hashing whatever the
    // kernel file would give.
    EXPECT_NE(r.err.find("Failed to read main file for checksum: Invalid argument (os error 22)"), std::string::npos) << r.err;
    EXPECT_EQ(result_of(r.lines()[4])["message"], "Package not installed");
}

// PATH becomes the fakes' directory, node_modules/.bin, an empty entry and /bin. By the usual
// rules the relative and the empty entry are taken from the current directory, which for bun is
// the install root, and an executable bun is planted in both places there.
TEST(Hostile, RelativeAndEmptyPathEntriesAreNotSearched) {
    Sandbox box;
    box.without_system_path();
    box.add_path("node_modules/.bin");
    box.add_path("");
    // The planted script calls touch. Without /bin on PATH it could run and still leave no marker,
    // and the last check would prove nothing.
    box.add_path("/bin");
    const std::string planted = "#!/bin/sh\ntouch /opt/kestrine/planted-ran\n";
    for (const char* dir : {"node_modules/.bin/bun", "bun"}) {
        box.write_file(dir, planted);
        fs::permissions(box.root() / dir, fs::perms::owner_all);
    }
    RunResult r = box.run(request("1", "install", params("@tavrin/agent")));
    ASSERT_EQ(r.lines().size(), 1u) << r.err;
    // The same error as for a bun that does not exist, which shows that the search passed over
    // both planted files.
    EXPECT_EQ(result_of(r.lines()[0])["message"], "Failed to run bun add: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(box.root() / "planted-ran"));
}

// Needs two runs: the first makes the install root, the second the backup record. The modes are
// read once both have ended.
TEST(Hostile, NothingGroupOrWorldWritableWhateverTheUmask) {
    Sandbox box;
    box.add_fake("bun", "exit 0");
    // Removes the empty root, so that the service has to create it and choose its mode.
    fs::remove(box.root());
    RunOptions options;
    // With a umask of 0 nothing is masked from the modes requested at creation, so a file asked
    // for as 0666 would really end up writable by everyone.
    options.prelude = "umask 0";
    RunResult first = box.run(request("1", "install", params("@tavrin/agent")), options);
    ASSERT_EQ(first.lines().size(), 1u) << first.err;
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.0.0"}})");
    // A package manager that moves the version, so that the record is due.
    box.add_fake("bun", R"(printf '{"dependencies":{"@tavrin/agent":"^2.0.0"}}' > package.json)");
    // The manifest goes from ^1.0.0 to ^2.0.0 during this install, and bun writes it in its
    // working directory, the install root.
    RunResult second = box.run(request("1", "install", params("@tavrin/agent")), options);
    ASSERT_EQ(second.lines().size(), 1u) << second.err;
    struct stat st;
    ASSERT_EQ(stat(box.root().c_str(), &st), 0);
    // The mask leaves out the file type and the special bits, so only the nine permission bits are
    // compared.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((box.root() / "backups").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((box.root() / "backups/tavrin-agent.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

#ifndef KESTRINE_SANITIZED
// The large line must cost its sender one error answer and nothing more: the two requests after it
// are served by the same process, which then exits normally.
TEST(Hostile, RunningOutOfMemoryAnswersAndServesTheNextLine) {
    Sandbox box;
    RunOptions options;
    options.prelude = "ulimit -v 150000";  // KiB: the line cannot be held whole
    // 120 million bytes of text against 150000 KiB, or 153.6 million bytes, for the whole address
    // space, which has to hold the program and its libraries as well.
    const std::string big = R"({"jsonrpc":"2.0","id":"big","method":"list","params":{"x":")" +
                            std::string(120 * 1000 * 1000, 'x') + "\"}}\n";
    RunResult r = box.run(big + request("2", "list") + request("3", "shutdown"), options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.lines().size(), 3u) << r.err;
    EXPECT_EQ(r.lines()[0],
              R"({"jsonrpc":"2.0","id":"unknown","error":{"code":-32603,"message":"Out of memory while handling the request"}})");
    // A correct answer to the second request also shows that the rest of the large line was
    // skipped, not taken for requests of its own.
    EXPECT_EQ(r.lines()[1], R"({"jsonrpc":"2.0","id":"2","result":[]})");
    EXPECT_NE(r.err.find("ERROR kestrine_core: Out of memory while handling the request"), std::string::npos) << r.err;
}

TEST(Hostile, HugeParamsAreAnsweredUnderAMemoryLimitWithoutBeingBuilt) {
    // Each line fits the limit several times over as text; built as values,
    // its numbers would not.
    const auto zeros = [](std::size_t mib) {
        std::string list = "[";
        list.reserve(mib << 20);
        while (list.size() + 2 < (mib << 20)) list += "0,";
        // The result is one byte over the size asked for: zeros(32) is 33,554,433 bytes long and
        // holds 16,777,216 numbers.
        list += "0]";
        return list;
    };
    struct Case {
        const char* what;
        std::string params;
        std::string answer;
    };
    // An array can carry no packageName, so the right answer is the ordinary complaint about
    // parameters, not one about memory.
    const std::string missing = R"({"jsonrpc":"2.0","id":"big","error":{"code":-32602,"message":"Missing packageName"}})";
    // In the last case the name comes after 48 MiB of junk, so the service has to get past the
    // junk and still find it. Its answer reports a missing package because the sandbox is empty.
    const std::vector<Case> cases = {
        {"32 MiB array", zeros(32), missing},
        {"48 MiB array", zeros(48), missing},
        {"48 MiB beside the name",
         R"({"junk":)" + zeros(48) + R"(,"packageName":"@tavrin/agent"})",
         R"({"jsonrpc":"2.0","id":"big","result":{"added":null,"changed_files":null,"checksum":null,"distExists":false,"intact":null,"message":"Package not found in node_modules",)"
         R"("missing":null,"modified":null,"packageName":"@tavrin/agent","success":false,"version":"unknown"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        RunOptions options;
        options.prelude = "ulimit -v 600000";  // KiB
        const std::string big = R"({"jsonrpc":"2.0","id":"big","method":"verify","params":)" + c.params + "}\n";
        RunResult r = box.run(big + request("2", "list") + request("3", "shutdown"), options);
        // The log is cut in failure output, since it might quote a very long line.
        EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 2000);
        ASSERT_EQ(r.lines().size(), 3u) << r.err.substr(0, 2000);
        EXPECT_EQ(r.lines()[0], c.answer);
        // The next request is answered as usual, so the memory used for the large line does not
        // stand in its way.
        EXPECT_EQ(r.lines()[1], R"({"jsonrpc":"2.0","id":"2","result":[]})");
    }
}
#endif

}  // namespace
}  // namespace kestrine::testing
