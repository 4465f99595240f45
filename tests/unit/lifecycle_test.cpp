// Installed version, backup records and the listing on a temporary root.
#include "service/answers.h"
#include "store/backup.h"
#include "ops/rollback.h"
#include "root/installed_version.h"
#include "ops/listing.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrine {
namespace {

using testing::slurp;
using testing::TempRoot;

// One row of the table below: the root manifest's text, the name to look up and the result, where
// std::nullopt means that no version is found.
struct VersionCase {
    std::string manifest;  // empty: no manifest at all
    std::string name;
    std::optional<std::string> expected;
};

class InstalledVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InstalledVersion, ReadsTheRootManifest) {
    TempRoot root;
    // An empty text skips the write, so that row tests a missing package.json and not a file of
    // zero bytes.
    if (!GetParam().manifest.empty()) root.write("package.json", GetParam().manifest);
    EXPECT_EQ(get_installed_version(root.context(), GetParam().name), GetParam().expected) << GetParam().manifest;
}

const std::string kAgent = "@tavrin/agent";

// Leading ^ and ~ are stripped even when repeated, so "^~^3.0.0" gives 3.0.0 and "^" alone gives
// an empty string, which differs from no value; ">=1.0.0" comes back whole. Names match by case,
// and only a string inside a dependencies object counts. Text after the JSON value, or a byte that
// is not valid UTF-8, voids the whole manifest even though the wanted entry itself is well formed.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, InstalledVersion,
    ::testing::Values(VersionCase{R"({"dependencies":{"@tavrin/agent":"^1.4.2"}})", kAgent, "1.4.2"},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":"~2.0.1"}})", kAgent, "2.0.1"},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":"^~^3.0.0"}})", kAgent, "3.0.0"},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":">=1.0.0"}})", kAgent, ">=1.0.0"},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":"^"}})", kAgent, ""},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":"1.0.0"}})", "@tavrin/Agent", std::nullopt},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":1}})", kAgent, std::nullopt},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":{}}})", kAgent, std::nullopt},
                      VersionCase{R"({"devDependencies":{"@tavrin/agent":"1.0.0"}})", kAgent, std::nullopt},
                      VersionCase{R"({"dependencies":["@tavrin/agent"]})", kAgent, std::nullopt},
                      VersionCase{R"({"dependencies":{"@tavrin/agent":"1.0.0"}} x)", kAgent, std::nullopt},
                      VersionCase{"{\"dependencies\":{\"@tavrin/agent\":\"1.0.0\"},\"x\":\"\xFF\"}", kAgent, std::nullopt},
                      VersionCase{"[1]", kAgent, std::nullopt}, VersionCase{"", kAgent, std::nullopt}));

TEST(InstalledVersionFile, DirectoryInPlaceOfTheManifestIsAbsent) {
    TempRoot root;
    // The path exists here, so an existence check alone would not tell the reader that there is no
    // manifest to parse.
    root.mkdir("package.json");
    EXPECT_EQ(get_installed_version(root.context(), kAgent), std::nullopt);
}

// Two packages with one record file would overwrite each other's version. A plain @tavrin/x
// becomes tavrin-x.json; the other names here get a leading = and have @, / and % written as %40,
// %2f and %25.
TEST(BackupPath, NamesNeverShareARecord) {
    TempRoot root;
    const std::string dir = root.context().backups_dir() + "/";
    // If separators merely became dashes, @tavrin/a-b, tavrin-a-b and @tavrin-a/b would all end as
    // tavrin-a-b. Escaping % as well keeps a%2fb/c, which becomes a%252fb%2fc, apart from a/b/c,
    // which becomes a%2fb%2fc.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"@tavrin/agent", "tavrin-agent.json"},  // as records have always been named
        {"@tavrin/a-b", "tavrin-a-b.json"},
        {"tavrin-a-b", "=tavrin-a-b.json"},
        {"@tavrin-a/b", "=%40tavrin-a%2fb.json"},
        {"left-pad", "=left-pad.json"},
        {"@tavrin/agent@2", "=%40tavrin%2fagent%402.json"},
        {"@tavrin/agent2", "tavrin-agent2.json"},
        {"a/b/c", "=a%2fb%2fc.json"},
        {"a%2fb/c", "=a%252fb%2fc.json"},
    };
    std::set<std::string> files;
    for (const auto& [name, file] : cases) {
        EXPECT_EQ(backup_file_path(root.context(), name), dir + file) << name;
        files.insert(backup_file_name(name));
    }
    // The set collapses equal names, so its size matches the number of cases only if no two of
    // them share a file.
    EXPECT_EQ(files.size(), cases.size());
}

TEST(BackupRecord, ExactBytesAndModes) {
    TempRoot root;
    // The modes checked below depend on the umask, so it is set to 022 for the write: 0666 then
    // gives 0644 and 0777 gives 0755. It belongs to the whole process, hence the saved value.
    const mode_t old_mask = umask(022);
    ASSERT_TRUE(write_backup(root.context(), "@tavrin/agent", "1.4.2"));
    umask(old_mask);
    const auto file = root.path("backups/tavrin-agent.json");
    // The layout is fixed to the byte: two spaces of indent, package before version and no newline
    // after the last brace.
    EXPECT_EQ(slurp(file), "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.4.2\"\n}");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(root.path("backups").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(backup_record_text("a\"\\\x01/\xC3\xA9", "v"),
              "{\n  \"package\": \"a\\\"\\\\\\u0001/\xC3\xA9\",\n  \"version\": \"v\"\n}");
}

TEST(BackupRecord, OverwriteLeavesNoTemporaryFiles) {
    TempRoot root;
    ASSERT_TRUE(write_backup(root.context(), kAgent, "1.0.0"));
    ASSERT_TRUE(write_backup(root.context(), kAgent, "2.0.0"));
    EXPECT_EQ(read_backup_version(root.context(), kAgent), "2.0.0");
    // Counting directory entries after the second write shows both that it replaced the first
    // record and that no helper file stayed beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path("backups"))) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(BackupRecord, UnwritableBackupsDirectoryFailsQuietly) {
    TempRoot root;
    // A regular file holds the name the directory needs, so the write cannot succeed; the failure
    // has to arrive as a false return, since an exception would fail the test.
    root.write("backups", "a file where the directory should be");
    EXPECT_FALSE(write_backup(root.context(), kAgent, "1.0.0"));
}

TEST(BackupRecord, NameWithNulIsNotCutShort) {
    TempRoot root;
    // The explicit length carries the NUL into the string: 13 characters of name, the NUL and the
    // x make 15. Without it the string would end at 13 and be an ordinary valid name.
    EXPECT_FALSE(write_backup(root.context(), std::string("@tavrin/agent\0x", 15), "1.0.0"));
    // A path cut at the NUL would lose the x and the .json suffix, leaving a file under this
    // shorter name.
    EXPECT_FALSE(std::filesystem::exists(root.path("backups/tavrin-agent")));
}

struct RecordCase {
    std::string text;
    std::optional<std::string> version;
};

class ReadBackup : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ReadBackup, VersionOrAbsent) {
    TempRoot root;
    // This is the file name that the record of kAgent maps to, so the reader can be tested on text
    // that write_backup would not produce.
    root.write("backups/tavrin-agent.json", GetParam().text);
    EXPECT_EQ(read_backup_version(root.context(), kAgent), GetParam().version) << GetParam().text;
}

// The version may be any string, so the tag latest is accepted, and a record without a package
// member is still read. A number, an array at the top, trailing text and an empty file all give no
// version.
INSTANTIATE_TEST_SUITE_P(Lifecycle, ReadBackup,
                         ::testing::Values(RecordCase{R"({"package":"@tavrin/agent","version":"1.4.2"})", "1.4.2"},
                                           RecordCase{R"({"version":"latest"})", "latest"},
                                           RecordCase{R"({"version":1})", std::nullopt},
                                           RecordCase{R"(["1.0.0"])", std::nullopt},
                                           RecordCase{R"({"version":"1"} trailing)", std::nullopt},
                                           RecordCase{"", std::nullopt}));

TEST(ListPackages, ListsDirectoriesAndLinksToThemWithVersions) {
    TempRoot root;
    // The manifest calls itself "other", yet the listing must name the package after its
    // directory.
    root.write("node_modules/@tavrin/agent/package.json", R"({"version":"1.2.3-beta.1","name":"other"})");
    root.write("node_modules/@tavrin/numeric/package.json", R"({"version":2})");
    root.write("node_modules/@tavrin/array/package.json", "[1]");
    root.mkdir("node_modules/@tavrin/bare");
    root.mkdir("node_modules/@tavrin/.cache");
    root.write("node_modules/@tavrin/file.txt", "x");
    root.write("elsewhere/tool/package.json", R"({"version":"9.9.9"})");
    // A relative target is resolved from the directory that holds the link, so two steps up from
    // node_modules/@tavrin reach the root.
    root.symlink("../../elsewhere/tool", "node_modules/@tavrin/tool");  // as the package manager links
    root.symlink("../../missing", "node_modules/@tavrin/broken");
    // Links that lead out of the install root are followed as well; a magic
    // link is not.
    TempRoot outside;
    outside.write("tool-pkg/package.json", R"({"version":"3.1.4"})");
    root.symlink(outside.path("tool-pkg"), "node_modules/@tavrin/absolute");
    // Surplus .. steps stay at the file system's root, so ten of them climb there from any
    // directory no deeper than that, and the absolute path then leads down to the other temporary
    // root.
    root.symlink("../../../../../../../../../.." + outside.path("tool-pkg").string(), "node_modules/@tavrin/climbing");
    root.symlink("/proc/self/cwd", "node_modules/@tavrin/magic");
    // The byte \xFF is not valid UTF-8, and the listing shows it as U+FFFD so that the name can be
    // put into JSON.
    root.mkdir("node_modules/@tavrin/bad\xFF" "name");

    std::map<std::string, PackageInfo> by_name;
    for (PackageInfo& p : list_packages(root.context())) by_name[p.name] = p;
    // Nine remain once the plain file, the broken link and the magic link are left out. The size
    // is checked first because operator[] below would insert a missing name; the magic link is
    // looked up with count for the same reason.
    ASSERT_EQ(by_name.size(), 9u);
    EXPECT_EQ(by_name["@tavrin/absolute"].version, "3.1.4");
    EXPECT_EQ(by_name["@tavrin/climbing"].version, "3.1.4");
    EXPECT_EQ(by_name.count("@tavrin/magic"), 0u);
    EXPECT_EQ(by_name["@tavrin/agent"].version, "1.2.3-beta.1");
    EXPECT_EQ(by_name["@tavrin/agent"].service, "agent");
    EXPECT_EQ(by_name["@tavrin/numeric"].version, "unknown");
    EXPECT_EQ(by_name["@tavrin/array"].version, "unknown");
    EXPECT_EQ(by_name["@tavrin/bare"].version, "unknown");
    EXPECT_EQ(by_name["@tavrin/.cache"].service, ".cache");
    EXPECT_EQ(by_name["@tavrin/tool"].version, "9.9.9");
    EXPECT_EQ(by_name["@tavrin/bad\xEF\xBF\xBDname"].service, "bad\xEF\xBF\xBDname");
    EXPECT_TRUE(by_name["@tavrin/agent"].installed);
    EXPECT_EQ(nlohmann::json(by_name["@tavrin/agent"]).dump(),
              R"({"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.2.3-beta.1"})");
}

TEST(ListPackages, ManifestThatIsAFifoDoesNotBlock) {
    TempRoot root;
    root.mkdir("node_modules/@tavrin/agent");
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the listing. The package must still be listed, with its version unknown.
    ASSERT_EQ(mkfifo(root.path("node_modules/@tavrin/agent/package.json").c_str(), 0644), 0);
    const auto packages = list_packages(root.context());
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].version, "unknown");
}

TEST(ListPackages, MissingOrFileScopeIsEmpty) {
    TempRoot root;
    // At this point node_modules itself is missing; the second check has the scope's name taken by
    // a file. Neither is an error, and both give an empty list.
    EXPECT_TRUE(list_packages(root.context()).empty());
    root.write("node_modules/@tavrin", "file");
    EXPECT_TRUE(list_packages(root.context()).empty());
}

}  // namespace
}  // namespace kestrine
