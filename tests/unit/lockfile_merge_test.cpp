// Merging a package's kept resolution into the root files of now.
#include "root/lockfile_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrine::testing {
namespace {

using Declared = std::vector<std::pair<std::string, std::string>>;

/// A package entry: where it is, what it resolves to, what it depends on.
struct Pkg {
    std::string key;
    std::string id;
    // The default lets a row leave out the dependencies of a package that has none.
    Declared deps = {};
};

/// The root manifest declaring `declared`.
std::string manifest(const Declared& declared) {
    std::string deps;
    // A comma goes before every entry but the first, since the manifest is strict JSON. Names and
    // ranges are pasted in without escaping, so they must not contain quotes or backslashes.
    for (const auto& [name, range] : declared) deps += (deps.empty() ? "" : ",") + ("\"" + name + "\":\"" + range + "\"");
    return R"({"name":"kestrine-root","dependencies":{)" + deps + "}}";
}

/// A text lockfile laid out as the package manager writes it, its entries
/// in the order given.
std::string lockfile(const Declared& declared, const std::vector<Pkg>& packages) {
    // The name and the dependencies sit under the workspace with the empty key, which stands for
    // the root itself. The version on the second line is what the test for differing lockfile
    // versions edits.
    std::string text = "{\n  \"lockfileVersion\": 1,\n  \"workspaces\": {\n    \"\": {\n      \"name\": \"kestrine-root\",\n"
                       "      \"dependencies\": {\n";
    // Each entry ends in a comma, the last one too, so the text is not strict JSON and a strict
    // parser would reject it.
    for (const auto& [name, range] : declared) text += "        \"" + name + "\": \"" + range + "\",\n";
    text += "      },\n    },\n  },\n  \"packages\": {\n";
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const Pkg& p = packages[i];
        std::string meta = "{}";
        // A package without dependencies gets a bare {}, not an empty dependencies object. With
        // one, the member reads { "dependencies": { "a": "1" } }, and here the commas stand only
        // between entries.
        if (!p.deps.empty()) {
            meta = "{ \"dependencies\": { ";
            for (std::size_t d = 0; d < p.deps.size(); ++d) {
                meta += (d ? ", \"" : "\"") + p.deps[d].first + "\": \"" + p.deps[d].second + "\"";
            }
            meta += " } }";
        }
        text += (i ? "\n" : "") + ("    \"" + p.key + "\": [\"" + p.id + "\", \"\", " + meta + ", \"sha512-" + p.id + "\"],\n");
    }
    return text + "  }\n}\n";
}

// Both texts come from the same declarations and so agree with each other; the rows that need a
// manifest and lockfile that disagree replace one of them afterwards.
RootTexts root(const Declared& declared, const std::vector<Pkg>& packages) {
    return {manifest(declared), lockfile(declared, packages)};
}

const std::string kAgent = "@tavrin/agent";

// The merge takes the package's range and its resolved entries from the kept files and everything
// else from the current ones. The expected result is a full text, so the order of entries counts:
// added top-level entries go in by name, as leaf and old-only do before other, and nested ones
// follow the top-level ones.
TEST(LockfileMerge, PutsThePackageBackAsKeptAndLeavesTheOthers) {
    struct Case {
        const char* what;
        // The root as it stands, with version 2.0.0 of the package.
        RootTexts now;
        // The root files as kept from when version 1.0.0 was resolved; the packages beside it
        // matter only where it depends on them.
        RootTexts kept;
        RootTexts merged;
    };
    const Pkg other{"@tavrin/other", "@tavrin/other@1.0.0"};
    const Pkg other_on_shared2{"@tavrin/other", "@tavrin/other@1.0.0", {{"@tavrin/shared", "2.0.0"}}};
    // Both have the same key but different ids. Only one of them can hold the top-level place, and
    // that is the conflict the nesting rows set up.
    const Pkg shared1{"@tavrin/shared", "@tavrin/shared@1.0.0"}, shared2{"@tavrin/shared", "@tavrin/shared@2.0.0"};
    // Between these two lists only the package's range differs; the caret range of the other
    // package must come through unchanged.
    const Declared now_declared{{kAgent, "2.0.0"}, {"@tavrin/other", "^1.0.0"}};
    const Declared merged_declared{{kAgent, "1.0.0"}, {"@tavrin/other", "^1.0.0"}};
    // A kept dependency is handled in one of three ways. If its name is free at the top, it is
    // added there, as old-only and leaf are. If the top already has the same id, that entry is
    // shared: ^2.0.0 resolved to shared 2.0.0 on both sides. If the top has another version, which
    // the other package still needs, the kept one is nested below the package that depends on it,
    // which gives "@tavrin/agent/@tavrin/shared" or, one step deeper,
    // "@tavrin/old-only/@tavrin/shared".
    const std::vector<Case> cases = {
        {"the package replaced, the other left",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0"}, other}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0"}}),
         root(merged_declared, {{kAgent, "@tavrin/agent@1.0.0"}, other})},
        {"the kept range is declared as it was",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0"}, other}),
         root({{kAgent, "^1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0"}}),
         root({{kAgent, "^1.0.0"}, {"@tavrin/other", "^1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0"}, other})},
        {"what it pulled in is added, transitively",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0"}, other}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/old-only", "1.0.0"}}},
                                    {"@tavrin/leaf", "@tavrin/leaf@1.0.0"},
                                    {"@tavrin/old-only", "@tavrin/old-only@1.0.0", {{"@tavrin/leaf", "^1.0.0"}}}}),
         root(merged_declared, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/old-only", "1.0.0"}}},
                                {"@tavrin/leaf", "@tavrin/leaf@1.0.0"},
                                {"@tavrin/old-only", "@tavrin/old-only@1.0.0", {{"@tavrin/leaf", "^1.0.0"}}},
                                other})},
        {"what only the current version needed goes, with what it pulled in",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0", {{"@tavrin/new-only", "1.0.0"}}},
                             {"@tavrin/new-leaf", "@tavrin/new-leaf@1.0.0"},
                             {"@tavrin/new-only", "@tavrin/new-only@1.0.0", {{"@tavrin/new-leaf", "1.0.0"}}},
                             other}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0"}}),
         root(merged_declared, {{kAgent, "@tavrin/agent@1.0.0"}, other})},
        {"a dependency another package needs too stays",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0", {{"@tavrin/shared", "2.0.0"}}}, other_on_shared2, shared2}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/shared", "^2.0.0"}}}, shared2}),
         root(merged_declared, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/shared", "^2.0.0"}}}, other_on_shared2, shared2})},
        {"another version of a shared dependency is nested below the package",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0", {{"@tavrin/shared", "2.0.0"}}}, other_on_shared2, shared2}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/shared", "1.0.0"}}}, shared1}),
         root(merged_declared, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/shared", "1.0.0"}}}, other_on_shared2, shared2,
                                {"@tavrin/agent/@tavrin/shared", "@tavrin/shared@1.0.0"}})},
        {"a conflict deeper down is nested below the dependency that needs it",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0"}, other_on_shared2, shared2}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/old-only", "1.0.0"}}},
                                    {"@tavrin/old-only", "@tavrin/old-only@1.0.0", {{"@tavrin/shared", "1.0.0"}}}, shared1}),
         root(merged_declared, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/old-only", "1.0.0"}}},
                                {"@tavrin/old-only", "@tavrin/old-only@1.0.0", {{"@tavrin/shared", "1.0.0"}}},
                                other_on_shared2, shared2,
                                {"@tavrin/old-only/@tavrin/shared", "@tavrin/shared@1.0.0"}})},
        {"an entry the kept lockfile had nested is found where it was",
         root(now_declared, {{kAgent, "@tavrin/agent@2.0.0"}, other_on_shared2, shared2}),
         root({{kAgent, "1.0.0"}, {"@tavrin/other", "^1.0.0"}},
              {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/shared", "1.0.0"}}}, other_on_shared2, shared2,
               {"@tavrin/agent/@tavrin/shared", "@tavrin/shared@1.0.0"}}),
         root(merged_declared, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/shared", "1.0.0"}}}, other_on_shared2, shared2,
                                {"@tavrin/agent/@tavrin/shared", "@tavrin/shared@1.0.0"}})},
        {"a nested entry of now's version goes; unscoped names too",
         root({{kAgent, "2.0.0"}, {"left-pad", "1.3.0"}},
              {{kAgent, "@tavrin/agent@2.0.0", {{"left-pad", "2.0.0"}}}, {"left-pad", "left-pad@1.3.0"},
               {"@tavrin/agent/left-pad", "left-pad@2.0.0"}}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"left-pad", "1.3.0"}}}, {"left-pad", "left-pad@1.3.0"}}),
         root({{kAgent, "1.0.0"}, {"left-pad", "1.3.0"}},
              {{kAgent, "@tavrin/agent@1.0.0", {{"left-pad", "1.3.0"}}}, {"left-pad", "left-pad@1.3.0"}})},
        {"a dependency cycle ends",
         root({{kAgent, "2.0.0"}}, {{kAgent, "@tavrin/agent@2.0.0"}}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"a", "1"}}}, {"a", "a@1", {{"b", "1"}}},
                                    {"b", "b@1", {{"a", "1"}, {kAgent, "1.0.0"}}}}),
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"a", "1"}}}, {"a", "a@1", {{"b", "1"}}},
                                    {"b", "b@1", {{"a", "1"}, {kAgent, "1.0.0"}}}})},
    };
    // In the last row b depends on a and on the package itself, so a walk along the dependencies
    // ends only if it remembers what it has already visited.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageMerge merge = merge_kept_package(kAgent, c.now, c.kept);
        // This has to be an ASSERT, because the checks below dereference the optional.
        ASSERT_TRUE(merge.merged) << merge.why_not;
        EXPECT_EQ(merge.why_not, "");
        // The version comes from the resolved entry and not from the declared range: the row that
        // declares ^1.0.0 also expects 1.0.0 here.
        EXPECT_EQ(merge.version, "1.0.0");
        EXPECT_EQ(merge.merged->manifest, c.merged.manifest);
        EXPECT_EQ(merge.merged->lockfile, c.merged.lockfile);
    }
}

// A merge that cannot be made must say why and return nothing. Each row starts from a pair that
// would merge and spoils one thing, and the reason tells whether the fault lies in the root's
// files or in the kept ones.
TEST(LockfileMerge, NoMergeFromWhatCannotBeReadOrDoesNotFit) {
    const RootTexts now = root({{kAgent, "2.0.0"}}, {{kAgent, "@tavrin/agent@2.0.0"}});
    const RootTexts kept = root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0"}});
    // Replaces one or both texts of a copy, so the shared now and kept stay intact for the other
    // rows. An empty argument means "leave this one as it is", which is why a manifest without
    // declarations is passed as "{}". Inside the lambda the parameters hide the functions manifest
    // and lockfile.
    const auto with = [](RootTexts texts, std::string manifest, std::string lockfile) {
        if (!manifest.empty()) texts.manifest = std::move(manifest);
        if (!lockfile.empty()) texts.lockfile = std::move(lockfile);
        return texts;
    };
    struct Case {
        const char* what;
        RootTexts now;
        RootTexts kept;
        std::string why_not;
    };
    // Some rows edit the generated text in place. Calling replace with length 0 at a found
    // position only inserts, which puts a malformed entry before the closing braces or an "app"
    // workspace beside the root's; replacing the 1 of the first "1," turns the lockfile version
    // into 0. In the last row another package needs ^2.0.0 of the package from the top-level
    // place, so putting 1.0.0 there would break it and the merge is refused.
    const std::vector<Case> cases = {
        {"now's lockfile cut short", with(now, "", now.lockfile.substr(0, now.lockfile.size() / 2)), kept,
         "the root's lockfile is not a text lockfile"},
        {"the kept lockfile is not JSON", now, with(kept, "", "lockfileVersion = 1\n"), "the kept lockfile is not a text lockfile"},
        {"an entry that is not an array", now,
         with(kept, "", lockfile({{kAgent, "1.0.0"}}, {}).replace(lockfile({{kAgent, "1.0.0"}}, {}).find("  }\n}"), 0,
                                                                  "    \"@tavrin/agent\": {\"a\": 1},\n")),
         "the kept lockfile has a malformed entry \"@tavrin/agent\""},
        {"an entry twice", with(now, "", lockfile({{kAgent, "2.0.0"}}, {{kAgent, "@tavrin/agent@2.0.0"}, {kAgent, "@tavrin/agent@2.0.0"}})),
         kept, "the root's lockfile has two entries \"@tavrin/agent\""},
        {"lockfiles of different versions", now,
         with(kept, "", std::string(kept.lockfile).replace(kept.lockfile.find("1,"), 1, "0")),
         "the kept lockfile is of version 0, the root's of 1"},
        {"a root of workspaces", now,
         with(kept, "", std::string(kept.lockfile).replace(kept.lockfile.find("  },\n  \"packages\""), 0, "    \"app\": {},\n")),
         "the kept lockfile has workspaces besides the root"},
        {"the manifest no longer declares it", with(now, manifest({{"@tavrin/other", "1.0.0"}}), ""), kept,
         "the root manifest does not declare @tavrin/agent"},
        {"the lockfile no longer declares it", with(now, "", lockfile({}, {{kAgent, "@tavrin/agent@2.0.0"}})), kept,
         "the root's lockfile does not declare @tavrin/agent"},
        {"the manifest is not an object", with(now, "[]", ""), kept, "the root manifest is not a JSON object"},
        {"the kept manifest did not declare it", now, with(kept, "{}", ""), "the kept root manifest does not declare @tavrin/agent"},
        {"the kept lockfile lacks the package", now, with(kept, "", lockfile({{kAgent, "1.0.0"}}, {})),
         "the kept lockfile does not resolve @tavrin/agent"},
        {"the kept lockfile lacks a dependency", now,
         root({{kAgent, "1.0.0"}}, {{kAgent, "@tavrin/agent@1.0.0", {{"@tavrin/leaf", "1.0.0"}}}}),
         "the kept lockfile does not resolve @tavrin/leaf for @tavrin/agent"},
        {"another package needs the current version at the top",
         root({{kAgent, "2.0.0"}, {"@tavrin/other", "1.0.0"}},
              {{kAgent, "@tavrin/agent@2.0.0"}, {"@tavrin/other", "@tavrin/other@1.0.0", {{kAgent, "^2.0.0"}}}}),
         kept, "another package needs @tavrin/agent@2.0.0 where the root's own is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageMerge merge = merge_kept_package(kAgent, c.now, c.kept);
        // The optional must be empty, so a caller cannot pick up a half-merged pair of files.
        EXPECT_FALSE(merge.merged);
        EXPECT_EQ(merge.why_not, c.why_not);
    }
}

// The package manager's own text, with its trailing commas, other top-level
// members, spacing and tarball addresses, is kept as it wrote it; only the
// package's range and entries change.
TEST(LockfileMerge, WhatThePackageManagerWroteStaysByteForByte) {
    // The text stops just after the opening quote of the package's range, so that a range can be
    // joined on; the next piece begins with the closing quote.
    const std::string head =
        "{\n  \"lockfileVersion\": 1,\n  \"configVersion\": 1,\n  \"workspaces\": {\n    \"\": {\n"
        "      \"name\": \"kestrine-root\",\n      \"dependencies\": {\n        \"@tavrin/agent\": \"";
    const std::string middle =
        "\",\n        \"@tavrin/fancy\": \"^1.0.0\",\n      },\n    },\n  },\n  \"trustedDependencies\": [\n    \"kdep\",\n  ],\n"
        "  \"overrides\": {\n    \"@tavrin/leaf\": \"1.0.0\",\n  },\n  \"packages\": {\n";
    // Both versions of this entry end in a blank line, so one can take the other's place without
    // disturbing the spacing around it.
    const std::string agent2 =
        "    \"@tavrin/agent\": [\"@tavrin/agent@2.0.0\", \"http://127.0.0.1:4873/@tavrin/agent/-/agent-2.0.0.tgz\", {}, "
        "\"sha512-KEsN==\"],\n\n";
    // Unlike 2.0.0, this version depends on leaf, which the current lockfile already has at the
    // same version. It must be shared and not written a second time.
    const std::string agent1 =
        "    \"@tavrin/agent\": [\"@tavrin/agent@1.0.0\", \"http://127.0.0.1:4873/@tavrin/agent/-/agent-1.0.0.tgz\", "
        "{ \"dependencies\": { \"@tavrin/leaf\": \"1.0.0\" } }, \"sha512-kpHt==\"],\n\n";
    // The rest of the lockfile from this entry to the closing brace. The nested shared entry is
    // needed only through optionalDependencies and has to survive. The peer @tavrin/other has no
    // entry at all; it is listed as optional, and its absence must not stop the merge.
    const std::string fancy =
        "    \"@tavrin/fancy\": [\"@tavrin/fancy@1.0.0\", \"\", { \"dependencies\": { \"@tavrin/leaf\": \"^1.0.0\" }, "
        "\"optionalDependencies\": { \"@tavrin/shared\": \"1.0.0\" }, \"peerDependencies\": { \"@tavrin/other\": \"*\" }, "
        "\"optionalPeers\": [\"@tavrin/other\"], \"os\": [ \"linux\", \"darwin\", ], \"cpu\": \"x64\", "
        "\"bin\": { \"fancy\": \"bin/x\" } }, \"sha512-RKdZ==\"],\n\n"
        "    \"@tavrin/leaf\": [\"@tavrin/leaf@1.0.0\", \"\", {}, \"sha512-YvPr==\"],\n\n"
        "    \"@tavrin/fancy/@tavrin/shared\": [\"@tavrin/shared@1.0.0\", \"\", {}, \"sha512-/Ih/==\"],\n  }\n}\n";
    // The manifest is spread over several lines while the kept one is a single line, so the result
    // shows whether the current layout was preserved.
    const RootTexts now{"{\n  \"dependencies\": {\n    \"@tavrin/agent\": \"2.0.0\",\n    \"@tavrin/fancy\": \"^1.0.0\"\n  },\n"
                        "  \"trustedDependencies\": [\"kdep\"]\n}\n",
                        head + "2.0.0" + middle + agent2 + fancy};
    // This lockfile declares fancy but has no entry for it. That does not stop the merge, because
    // only the package and what it depends on are looked up here.
    const RootTexts kept{R"({"dependencies":{"@tavrin/agent":"~1.0.0"}})",
                         head + "~1.0.0" + middle + agent1 +
                             "    \"@tavrin/leaf\": [\"@tavrin/leaf@1.0.0\", \"\", {}, \"sha512-YvPr==\"],\n  }\n}\n"};
    const PackageMerge merge = merge_kept_package(kAgent, now, kept);
    ASSERT_TRUE(merge.merged) << merge.why_not;
    EXPECT_EQ(merge.merged->manifest, "{\n  \"dependencies\": {\n    \"@tavrin/agent\": \"~1.0.0\",\n    \"@tavrin/fancy\": \"^1.0.0\"\n  },\n"
                                      "  \"trustedDependencies\": [\"kdep\"]\n}\n");
    // The expected text is the current lockfile with two pieces exchanged, the range and the
    // package's entry; the final piece, leaf included, is the same string that went in.
    EXPECT_EQ(merge.merged->lockfile, head + "~1.0.0" + middle + agent1 + fancy);
}

}  // namespace
}  // namespace kestrine::testing
