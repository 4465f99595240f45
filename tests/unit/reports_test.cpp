// Directory sizes, bundle sizes, installed info and timestamps.
#include "service/answers.h"
#include "os/dir_size.h"
#include "os/files.h"
#include "ops/reports.h"
#include "base/time_format.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace kestrine {
namespace {

using testing::TempRoot;

/// The size of `relative` with the temporary root as the boundary.
DirSize size_of(const TempRoot& root, const std::string& relative) {
    // The size is worked out while the descriptor is still open, since `relative` is looked up
    // beneath it.
    const DirFd fd(root.path().string());
    return calculate_dir_size(fd.get(), relative);
}

// Puts one of each kind of entry under d and checks the total. Regular files count, also when
// reached through a link to a directory; a link to a file counts with the link's own length; empty
// directories, broken links, FIFOs and sockets add nothing.
TEST(DirSize, CountingRules) {
    TempRoot root;
    root.write("d/a", std::string(10, 'a'));
    root.write("d/sub/b", std::string(20, 'b'));
    root.mkdir("d/empty/deeper");
    root.write("big", std::string(100000, 'x'));
    root.symlink("../big", "d/link-to-file");  // counts the link's own size
    root.write("outside/c", std::string(5, 'c'));
    root.symlink("../outside", "d/link-to-dir");
    root.symlink("../missing", "d/broken");
    // A plain open of a FIFO for reading blocks until a writer comes, so a walk that opened each
    // entry would hang here.
    ASSERT_EQ(mkfifo(root.path("d/fifo").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = root.path("d/sock").string();
    // Cuts the path to the fixed size of sun_path and ends it with a null. An overlong temporary
    // path would bind a shortened name somewhere else.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing does not delete the socket's name, so the entry is still in d for the walk to meet.
    close(sock);

    const DirSize size = size_of(root, "d");
    // The four are a, sub/b, link-to-file and outside/c. Their bytes are 10 + 20 + 6 + 5 = 41,
    // where 6 is the length of "../big" and not the 100000 bytes behind it.
    EXPECT_EQ(size.files, 4u);
    EXPECT_EQ(size.bytes, 10u + 20u + std::string("../big").size() + 5u);
}

TEST(DirSize, MissingOrFilePathIsZero) {
    TempRoot root;
    root.write("f", "abc");
    // The path f exists and holds three bytes, but it is not a directory, so it measures as zero
    // just like a missing one.
    for (const char* p : {"f", "missing"}) {
        const DirSize s = size_of(root, p);
        EXPECT_EQ(s.bytes, 0u);
        EXPECT_EQ(s.files, 0u);
    }
}

TEST(DirSize, CyclesEndAndEachDirectoryCountsOnce) {
    TempRoot root;
    root.write("top/f", "12345");
    root.write("top/inner/g", "1");
    root.write("top/other/h", "22");
    root.symlink("..", "top/inner/up");      // back to top
    root.symlink("../..", "top/inner/up2");  // the temp root, which holds top again and nothing else
    root.symlink(".", "top/self");
    root.symlink("../other", "top/inner/again");  // a second way to other/
    const DirSize s = size_of(root, "top");
    // The files f, g and h give 5 + 1 + 2 = 8 bytes. Counting by path would add h again through
    // inner/again, and the links back up would never let the walk end.
    EXPECT_EQ(s.files, 3u);
    EXPECT_EQ(s.bytes, 8u);
}

TEST(DirSize, DoubledLinkLayersCostTheirDistinctDirectories) {
    // L$i/{a,b} -> ../L$((i+1)): 2^40 paths through 41 directories.
    TempRoot root;
    constexpr int kLayers = 40;
    for (int i = 0; i <= kLayers; ++i) {
        root.write("dist/L" + std::to_string(i) + "/f", "x");
        // The last layer gets its file but no links, as there is no further layer to point at.
        if (i == kLayers) break;
        for (const char* link : {"a", "b"}) {
            root.symlink("../L" + std::to_string(i + 1), "dist/L" + std::to_string(i) + "/" + link);
        }
    }
    const DirSize s = size_of(root, "dist");
    // The 41 directories L0 to L40 hold one file of one byte each, and links to directories add
    // nothing themselves. A walk that did not remember the directories it had seen would not
    // finish in any useful time.
    EXPECT_EQ(s.files, kLayers + 1u);
    EXPECT_EQ(s.bytes, kLayers + 1u);
}

TEST(DirSize, LinksAreFollowedWhereverTheyLeadButMagicLinksAreNot) {
    // A second temporary root, so that the link targets lie outside the tree being measured.
    TempRoot outside;
    outside.write("secret/file", std::string(1000, 's'));
    outside.write("lone", "1234");
    struct Case {
        const char* what;
        std::string target;
        std::uint32_t files;
        std::uint64_t bytes;  ///< beside dist/a.js's five
    };
    const std::string lone = outside.path("lone").string();
    // In the climbing row, surplus .. steps stay at the filesystem root, so the absolute path
    // after them resolves as long as dist is not nested deeper than the steps climb. In the row
    // for a file, the bytes are the length of the link's text and not the four bytes in lone.
    const std::vector<Case> cases = {
        {"absolute to a directory", outside.path("secret").string(), 1, 1000},
        {"absolute to a file (the link's own size)", lone, 1, lone.size()},
        {"climbing out", "../../../../../../../../.." + outside.path("secret").string(), 1, 1000},
        {"a magic link", "/proc/self/cwd", 0, 0},
        {"a link into /proc", "/proc/self", 0, 0},
    };
    for (const Case& c : cases) {
        TempRoot root;
        root.write("dist/a.js", "12345");
        root.symlink(c.target, "dist/link");
        const DirSize s = size_of(root, "dist");
        EXPECT_EQ(s.files, 1u + c.files) << c.what;
        EXPECT_EQ(s.bytes, 5u + c.bytes) << c.what;
    }
    // The walk's own start is followed too.
    TempRoot root;
    // Here dist is itself a link, so the starting path must be followed like a link met on the
    // way.
    root.symlink(outside.path("secret").string(), "dist");
    EXPECT_EQ(size_of(root, "dist").bytes, 1000u);
}

TEST(DirSize, VeryDeepChainDoesNotCrash) {
    // Deeper than any path the system would resolve, as deep as this
    // process's descriptor limit lets the walk go.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one, for the whole process and for the tests that run
    // after this one.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Leaves 64 descriptors for everything else that is open. A hard limit of 1024 gives a depth
    // of 960, and one of 4096 gives the full 3000.
    const int depth = static_cast<int>(std::min<rlim_t>(3000, limit.rlim_cur - 64));
    TempRoot root;
    std::string rel = "deep";
    root.mkdir(rel);
    int fd = open(root.path(rel).c_str(), O_RDONLY | O_DIRECTORY);
    for (int k = 0; k < depth; ++k) {
        // Each level is made relative to its parent's descriptor, because 3000 levels of "/d" make
        // a path of 6000 bytes, beyond the 4096 that Linux accepts.
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        // Closing the parent keeps the building loop at two open descriptors at most, whatever the
        // depth.
        close(fd);
        fd = next;
    }
    close(openat(fd, "leaf", O_WRONLY | O_CREAT, 0644));
    close(fd);
    const DirSize s = size_of(root, rel);
    // The leaf is empty, so the file count and not the byte count proves that the walk reached the
    // bottom.
    EXPECT_EQ(s.files, 1u);
}

void add_package(const TempRoot& root, const std::string& name, const std::map<std::string, std::string>& files) {
    root.write("node_modules/@tavrin/" + name + "/package.json", R"({"version":"1.0.0"})");
    for (const auto& [path, content] : files) {
        // The content "<dir>" is a marker for an empty directory. The package.json written above
        // is 19 bytes long, the 19 that appears in the expected sizes.
        if (content == "<dir>") root.mkdir("node_modules/@tavrin/" + name + "/" + path);
        else root.write("node_modules/@tavrin/" + name + "/" + path, content);
    }
}

// An existing dist decides the answer even when it is empty or a regular file. Without dist, src
// is measured, and without either the whole package, provided that a .ts entry at its top
// qualifies; index.js, target.ts and mytarget.d.ts do not.
TEST(BundleSizes, ChoiceOfWhatToMeasure) {
    struct Case {
        std::map<std::string, std::string> files;
        std::uint64_t bytes;
        std::uint32_t count;
    };
    const std::vector<Case> cases = {
        {{{"dist", "<dir>"}, {"src/a", "1234567890"}}, 0, 0},              // empty dist wins over src
        {{{"src/a", std::string(10, 'a')}, {"src/b", std::string(20, 'b')}}, 30, 2},
        {{{"index.ts", "12345"}}, 5 + 19, 2},                              // whole package incl. package.json
        {{{"target.ts", "1"}, {"mytarget.d.ts", "2"}}, 0, 0},
        {{{"index.js", "1"}}, 0, 0},
        {{{"dist", "a regular file"}, {"src/a", "1"}}, 0, 0},
        {{{"types.ts", "<dir>"}}, 19, 1},                                  // a directory named *.ts qualifies
    };
    // The rows carry no names, so the failure message gives their position, counted from zero.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        TempRoot root;
        add_package(root, "p", cases[k].files);
        const auto sizes = bundle_sizes(root.context());
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0].distSizeBytes, cases[k].bytes) << "case " << k;
        EXPECT_EQ(sizes[0].fileCount, cases[k].count) << "case " << k;
        EXPECT_EQ(sizes[0].packageName, "@tavrin/p");
        EXPECT_EQ(sizes[0].version, "1.0.0");
    }
}

TEST(BundleSizes, JsonForm) {
    // Keys come out in alphabetical order and not in the order of the members.
    EXPECT_EQ(nlohmann::json(BundleSize{"@tavrin/a", "1", 30, 2}).dump(),
              R"({"distSizeBytes":30,"fileCount":2,"packageName":"@tavrin/a","version":"1"})");
}

TEST(InstalledInfo, DistSizeAndModificationTime) {
    TempRoot root;
    add_package(root, "with-dist", {{"dist/a", "123"}});
    add_package(root, "empty-dist", {{"dist", "<dir>"}});
    add_package(root, "src-only", {{"src/a", "123"}});
    root.mkdir("node_modules/@tavrin/no-manifest/dist");
    // The first entry is the access time, left alone by UTIME_OMIT, and the second is the
    // modification time. It must be set after the file is written, as a later write would replace
    // it.
    const timespec times[2] = {{0, UTIME_OMIT}, {1714564800, 123456789}};  // 2024-05-01T12:00:00.123456789Z
    ASSERT_EQ(utimensat(AT_FDCWD, root.path("node_modules/@tavrin/with-dist/package.json").c_str(), times, 0), 0);

    std::map<std::string, nlohmann::json> by_name;
    // Keyed by name, so the test does not depend on the order of the list.
    for (const auto& info : installed_info(root.context())) by_name[info.packageName] = info;
    EXPECT_EQ(by_name["@tavrin/with-dist"].dump(),
              R"({"distSizeBytes":3,"installedAt":"2024-05-01T12:00:00.123456789+00:00","packageName":"@tavrin/with-dist","version":"1.0.0"})");
    // An empty dist measures 0, while a package without one has null. Unlike the bundle sizes, src
    // is not measured in its place.
    EXPECT_EQ(by_name["@tavrin/empty-dist"]["distSizeBytes"], 0);
    EXPECT_TRUE(by_name["@tavrin/src-only"]["distSizeBytes"].is_null());
    EXPECT_TRUE(by_name["@tavrin/src-only"]["installedAt"].is_string());
    // The directory is listed without its package.json. The time comes from that file, so it is
    // null here, and the version falls back to "unknown".
    EXPECT_TRUE(by_name["@tavrin/no-manifest"]["installedAt"].is_null());
    EXPECT_EQ(by_name["@tavrin/no-manifest"]["version"], "unknown");
}

struct StampCase {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string text;
};

class Rfc3339 : public ::testing::TestWithParam<StampCase> {};

TEST_P(Rfc3339, Formats) {
    EXPECT_EQ(format_rfc3339_utc(GetParam().seconds, GetParam().nanos), GetParam().text);
}

// The fraction is left out when zero and otherwise takes the shortest of three, six or nine digits
// that loses nothing: 250000 nanoseconds print as .000250. The other rows cover times before 1970,
// a leap day in a century year, and the edges of four-digit years, beyond which the year carries a
// sign.
INSTANTIATE_TEST_SUITE_P(
    Reports, Rfc3339,
    ::testing::Values(StampCase{1714564800, 0, "2024-05-01T12:00:00+00:00"},
                      StampCase{1714564800, 500000000, "2024-05-01T12:00:00.500+00:00"},
                      StampCase{1714564800, 250000, "2024-05-01T12:00:00.000250+00:00"},
                      StampCase{1714564800, 123456789, "2024-05-01T12:00:00.123456789+00:00"},
                      StampCase{0, 0, "1970-01-01T00:00:00+00:00"},
                      StampCase{-1, 0, "1969-12-31T23:59:59+00:00"},
                      StampCase{951782400, 0, "2000-02-29T00:00:00+00:00"},
                      StampCase{253402300799, 0, "9999-12-31T23:59:59+00:00"},
                      StampCase{253402300800, 0, "+10000-01-01T00:00:00+00:00"},
                      StampCase{-62167219200, 0, "0000-01-01T00:00:00+00:00"},
                      StampCase{-62167219201, 0, "-0001-12-31T23:59:59+00:00"}));

}  // namespace
}  // namespace kestrine
