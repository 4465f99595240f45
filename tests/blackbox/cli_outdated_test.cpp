// kestrine outdated: the registry's latest version beside the installed one,
// with the service asking a fake package manager.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrine::testing {
namespace {

/// @tavrin/agent 1.4.2 (latest 2.0.0) and @tavrin/helper 1.0.0 (latest
/// 1.0.0) installed; `bun info` of anything else fails as for a package the
/// registry does not have.
void prepare(Sandbox& box) {
    // The declared range "^1.4.2" does not reach 2.0.0, yet the package counts as outdated: the
    // comparison is with the latest tag, not with the range.
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.2","@tavrin/helper":"1.0.0"}})");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.4.2"})");
    box.write_file("node_modules/@tavrin/helper/package.json", R"({"name":"@tavrin/helper","version":"1.0.0"})");
    // Any verb but info ends with status 9, so a run that changes something cannot pass for a
    // successful one. For an unknown name the message goes to standard error with status 1, and
    // the table's ERROR column quotes both.
    box.add_fake("bun", R"([ "$1" = info ] || exit 9
case "$2" in
  @tavrin/agent) printf '{"versions":["1.4.2","2.0.0"],"dist-tags":{"latest":"2.0.0"}}';;
  @tavrin/helper) printf '{"versions":["1.0.0"],"dist-tags":{"latest":"1.0.0"}}';;
  *) printf '\n404 Not Found: http://r/%s\n' "$2" >&2; exit 1;;
esac)");
}

RunResult kestrine(Sandbox& box, std::vector<std::string> args) {
    RunOptions options;
    options.command = {KESTRINE_CLI};
    options.command.insert(options.command.end(), args.begin(), args.end());
    return box.run("", options);
}

// Status 1 covers two findings: a newer version exists, or the registry could not tell. The same
// cases stand in cli_test.cpp, so a change to this table's layout touches both.
TEST(CliOutdated, TablesAndExitStatus) {
    const struct {
        std::vector<std::string> args;
        const char* out;
        const char* err;
        int status;
    } cases[] = {
        {{"outdated"},
         "PACKAGE         INSTALLED  LATEST\n@tavrin/agent   1.4.2      2.0.0\n@tavrin/helper  1.0.0      1.0.0\n",
         "outdated: a newer version is available for @tavrin/agent\n", 1},
        {{"outdated", "@tavrin/helper"}, "PACKAGE         INSTALLED  LATEST\n@tavrin/helper  1.0.0      1.0.0\n", "", 0},
        {{"outdated", "@tavrin/gone"},
         "PACKAGE       INSTALLED  LATEST  ERROR\n"
         "@tavrin/gone  -          -       bun info exited with status 1: 404 Not Found: http://r/@tavrin/gone\n",
         "outdated: the registry could not tell about @tavrin/gone\n", 1},
        {{"--json", "outdated", "@tavrin/helper"},
         R"([{"declared":"1.0.0","error":null,"error_kind":null,"installed":"1.0.0","latest":"1.0.0","outdated":false,)"
         R"("packageName":"@tavrin/helper","wanted":null}])"
         "\n",
         "", 0},
    };
    for (const auto& c : cases) {
        Sandbox box;
        prepare(box);
        RunResult r = kestrine(box, c.args);
        // The JSON is compared as parsed values, so spacing and member order do not matter here;
        // the tables are compared byte for byte. A new JSON case must have --json as its first
        // word to get here.
        if (c.args[0] == "--json") {
            // With false as its third argument parse() does not throw on bad text but gives a
            // discarded value, which fails the comparison and lets r.out be shown.
            EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false), nlohmann::json::parse(c.out)) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << c.args.back();
        }
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.exit_status, c.status) << c.args.back();
    }
}

}  // namespace
}  // namespace kestrine::testing
