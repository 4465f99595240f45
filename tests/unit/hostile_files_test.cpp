// Package specs a client may ask for, and files planted in the install root
// that must neither be followed out of it nor read without end.
#include "os/disk.h"
#include "store/backup.h"
#include "os/dir_size.h"
#include "root/json_files.h"
#include "os/files.h"
#include "root/installed_version.h"
#include "root/package_name.h"
#include "ops/verify.h"
#include "os/sha256.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {
namespace {

using testing::slurp;
using testing::TempRoot;

// The length bound is tried from both sides. `@tavrin/` is 8 characters, so 206 more make 214, the
// longest name accepted here, and 207 make 215, which is refused. Scope and name each have to
// start with a letter or digit in these samples, while a trailing dash as in `x-` is allowed.
TEST(PackageName, RegistryNamesOnly) {
    for (const std::string& name : std::vector<std::string>{"@tavrin/agent", "left-pad", "@tavrin/agent.v2", "@a-b/c~d_e", "A", "x-",
                                   "@tavrin/" + std::string(206, 'a')}) {
        EXPECT_TRUE(is_registry_package_name(name)) << name;
    }
    // The sample with a NUL inside is built with an explicit length of 3. A plain literal would
    // end at the NUL, and the check would see only `a`, which has the form of a good name.
    for (const std::string& name : std::vector<std::string>
         {"", "@tavrin", "@tavrin/", "@/agent", "@tavrin/agent@1", "@tavrin/a/b", "@tavrin/../../etc", "../x", "/abs",
          "./x", ".x", "_x", "-g", "@-x/y", "@.x/y", "@tavrin/_x", "github:u/r", "git@host:u/r", "a b", " a", "a\n",
          "http://h/x.tgz", "caf\xc3\xa9", std::string("a\0b", 3), "@tavrin/" + std::string(207, 'a')}) {
        EXPECT_FALSE(is_registry_package_name(name)) << name;
    }
}

// An empty version passes, so leaving the version open is allowed. Spaces, `||` and comparison
// signs have to pass because ranges use them.
TEST(PackageName, VersionsRangesAndTagsOnly) {
    for (const std::string& v : std::vector<std::string>{"", "1.0.0", "^1.4.2", "~2.0.1", ">=1.0.0 <2.0.0-rc.1", "1.x || 2.*", "latest",
                                "1.0.0+build.5", "next"}) {
        EXPECT_TRUE(is_registry_version(v)) << v;
    }
    // Several of these differ little from accepted texts: `~/x` starts like the range `~2.0.1` but
    // is a path, and `1.0.0` followed by a tab fails although a space inside a range is fine. The
    // last one again needs its explicit length to keep the NUL.
    for (const std::string& v : std::vector<std::string>{"file:/tmp/x", "link:/dir", "../../x", "http://h/x.tgz", "git+file:///repo",
                                "npm:other@1", "github:u/r", "u/r", "1.0.0\t", "~/x", "1.0.0#x", std::string("1\0", 2)}) {
        EXPECT_FALSE(is_registry_version(v)) << v;
    }
}

TEST(BackupRecord, OnlyOwnerWritableWhateverTheUmask) {
    TempRoot root;
    // With the mask cleared, the mode bits on disk are the ones the writer asks for. Under a
    // common mask such as 022, a file created with 0666 would also show as 0644, and the test
    // would prove nothing.
    const mode_t old_mask = umask(0);
    const bool written = write_backup(root.context(), "@tavrin/agent", "1.0.0");
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early and hand a zero mask to later tests.
    umask(old_mask);
    ASSERT_TRUE(written);
    struct stat st;
    // The scoped name is flattened for the file name: `@tavrin/agent` becomes `tavrin-agent.json`,
    // without the `@` and with a dash for the slash.
    ASSERT_EQ(stat(root.path("backups/tavrin-agent.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(root.path("backups").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(BackupRecord, AnyNameThatFitsIsWritten) {
    TempRoot root;
    root.mkdir("records");
    const int dir = open(root.path("records").c_str(), O_RDONLY | O_DIRECTORY);
    // 255 bytes is the longest file name common Linux file systems take. A staged name made by
    // adding a suffix to the target's name would be too long here, so it must not depend on the
    // target's length.
    const std::string name(255, 'n');
    EXPECT_EQ(replace_file_atomically(real_disk(), dir, name, "v1"), 0);
    EXPECT_EQ(replace_file_atomically(real_disk(), dir, name, "v2"), 0);
    // At 256 bytes the target itself cannot exist. The error number comes back as the return
    // value, where 0 means success.
    EXPECT_EQ(replace_file_atomically(real_disk(), dir, name + "x", "v"), ENAMETOOLONG);
    close(dir);
    EXPECT_EQ(slurp(root.path("records") / name), "v2");
    // One entry after two good writes and a failed one shows that neither path leaves a staged
    // file in the directory.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path("records"))) ++files;
    EXPECT_EQ(files, 1u);
}

// The accepted sample has exactly ten lower-case letters and digits after `.tmp-`. Others miss by
// one property each: upper case, an eleventh character, something before the dot, or a slash in
// the tenth place. A file such as `.tmp-notes`, which someone else may have made, must not be
// mistaken for a leftover.
TEST(StagedFiles, OnlyTheWritersOwnLeftoversAreTakenForThem) {
    for (const auto& [name, staged] : std::vector<std::pair<std::string, bool>>{
             {".tmp-a1b2c3d4e5", true}, {".tmp-notes", false}, {".tmp-A1B2C3D4E5", false},
             {".tmp-a1b2c3d4e5f", false}, {"x.tmp-a1b2c3d4e5", false}, {".tmp-a1b2c3d4e/", false}}) {
        EXPECT_EQ(is_staged_file_name(name), staged) << name;
    }
}

TEST(BackupRecord, ALinkAtTheRecordIsReplacedNotFollowed) {
    TempRoot root;
    root.write("target.json", "keep");
    root.symlink(root.path("target.json").string(), "backups/tavrin-agent.json");
    EXPECT_EQ(read_backup_version(root.context(), "@tavrin/agent"), std::nullopt);
    // The write has to replace the directory entry, as a rename does. Opening the record's path
    // for writing would go through the link and overwrite `target.json`, which the next check
    // would notice.
    ASSERT_TRUE(write_backup(root.context(), "@tavrin/agent", "1.0.0"));
    EXPECT_EQ(slurp(root.path("target.json")), "keep");
    EXPECT_EQ(read_backup_version(root.context(), "@tavrin/agent"), "1.0.0");
}

TEST(BackupRecord, ARecordOfAnotherPackageIsNoBackup) {
    TempRoot root;
    root.write("backups/tavrin-agent.json", R"({"package":"@tavrin/agent","version":"1.0.0"})");
    EXPECT_EQ(read_backup_version(root.context(), "@tavrin/agent"), "1.0.0");
    // Different package names can flatten to the same file name, so the file's existence is not
    // enough. The `package` member inside must equal the name asked for, or a rollback could use
    // another package's version.
    EXPECT_EQ(read_backup_version(root.context(), "tavrin-agent"), std::nullopt);
    EXPECT_EQ(read_backup_version(root.context(), "tavrin/agent"), std::nullopt);
    // A `package` member that is not a string matches no name, even though the version beside it
    // is well formed.
    root.write("backups/tavrin-agent.json", R"({"package":7,"version":"1.0.0"})");
    EXPECT_EQ(read_backup_version(root.context(), "@tavrin/agent"), std::nullopt);
}

TEST(PseudoFiles, ManifestsOnProcAreUnreadable) {
    TempRoot root;
    // Files under /proc report a size of 0 whatever they yield, so a size check alone cannot bound
    // reading them. The link plants one where a manifest is expected.
    root.symlink("/proc/self/pagemap", "package.json");
    EXPECT_EQ(get_installed_version(root.context(), "@tavrin/agent"), std::nullopt);
    EXPECT_EQ(read_json_file("/proc/self/status"), std::nullopt);
    EXPECT_EQ(read_json_file("/sys/kernel/mm/transparent_hugepage/enabled"), std::nullopt);
    int error = 0;
    // A read of /proc/kmsg can wait for the next kernel message. EINVAL tells the caller that the
    // kind of file was refused, as opposed to a missing file or a denied one.
    EXPECT_EQ(sha256_file("/proc/kmsg", error), std::nullopt);
    EXPECT_EQ(error, EINVAL);
}

// Links are followed wherever they lead, but never through the kernel's
// magic links, and no FIFO or device is read; the same whether the kernel
// resolves them (openat2) or, where it cannot, the service does by hand.
TEST(LinkedFiles, FollowedAsAPlainPathLeadsAndNeverIntoSpecialFiles) {
    // Two separate roots let a link leave the first one and still end at a file the test controls.
    TempRoot root, elsewhere;
    elsewhere.write("agent.json", R"({"version":"1.5.0"})");
    ASSERT_EQ(mkfifo(elsewhere.path("fifo").c_str(), 0644), 0);
    root.write("pkg/package.json", R"({"version":"1.0.0"})");
    ASSERT_EQ(mkfifo(root.path("pkg/plain-fifo").c_str(), 0644), 0);
    root.symlink("package.json", "pkg/inside.json");
    root.symlink("../pkg/./package.json", "pkg/up.json");
    root.symlink(elsewhere.path("agent.json").string(), "pkg/outside.json");
    root.symlink(elsewhere.path().string(), "linked");
    root.symlink(elsewhere.path("fifo").string(), "pkg/fifo.json");
    root.symlink("/dev/null", "pkg/device.json");
    // This ends at the same `agent.json` as `pkg/outside.json`, which is accepted. The refusal
    // therefore depends on the way through /proc/self/root and not on the target.
    root.symlink("/proc/self/root" + elsewhere.path("agent.json").string(), "pkg/magic.json");
    root.symlink("loop-b", "pkg/loop-a");
    root.symlink("loop-a", "pkg/loop-b");
    root.symlink("missing", "pkg/dangling.json");
    const struct {
        const char* relative;
        std::optional<std::filesystem::path> leads_to;  ///< absent: refused
        std::optional<std::string> content;             ///< absent: not read
    } cases[] = {
        {"pkg/package.json", root.path("pkg/package.json"), R"({"version":"1.0.0"})"},
        {"pkg/inside.json", root.path("pkg/package.json"), R"({"version":"1.0.0"})"},
        {"pkg/up.json", root.path("pkg/package.json"), R"({"version":"1.0.0"})"},
        {"pkg/outside.json", elsewhere.path("agent.json"), R"({"version":"1.5.0"})"},
        {"linked/agent.json", elsewhere.path("agent.json"), R"({"version":"1.5.0"})"},
        {"linked", elsewhere.path(), std::nullopt},
        {"pkg/fifo.json", elsewhere.path("fifo"), std::nullopt},
        {"pkg/plain-fifo", root.path("pkg/plain-fifo"), std::nullopt},
        {"pkg/device.json", "/dev/null", std::nullopt},
        {"pkg/magic.json", std::nullopt, std::nullopt},
        {"pkg/loop-a", std::nullopt, std::nullopt},
        {"pkg/dangling.json", std::nullopt, std::nullopt},
    };
    const DirFd dir(root.path().string());
    for (const auto& c : cases) {
        // Both resolvers run on every case and have to agree on success and on the file reached.
        for (const auto open : {&open_following, &open_following_by_hand}) {
            const char* how = open == &open_following ? "open_following" : "by hand";
            // O_PATH yields a descriptor for the place without opening the file for reading, so
            // even a FIFO resolves without waiting for a writer. Following links is thus tested
            // apart from reading.
            const int fd = open(dir.get(), c.relative, O_PATH);
            // Stopping here on a mismatch also guards the use of `leads_to` below, which holds a
            // value only where a descriptor is expected.
            ASSERT_EQ(fd >= 0, c.leads_to.has_value()) << c.relative << ", " << how;
            if (fd < 0) continue;
            struct stat got, want;
            ASSERT_EQ(fstat(fd, &got), 0);
            close(fd);
            // `stat` follows links to the end, and device and inode together identify a file, so
            // the comparison holds however many links lie between.
            ASSERT_EQ(stat(c.leads_to->c_str(), &want), 0);
            EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino) << c.relative << ", " << how;
        }
        struct stat st;
        const int fd = open_for_reading_following(dir.get(), c.relative, &st);
        // A directory may be opened, as `linked` is, but has no content to read. FIFOs and devices
        // must already fail to open, since they are no directories and their expected content is
        // absent.
        const bool directory = fd >= 0 && S_ISDIR(st.st_mode);
        ASSERT_EQ(fd >= 0 && !directory, c.content.has_value()) << c.relative;
        if (fd < 0) continue;
        EXPECT_EQ(read_open_file(fd, st, 1024), directory ? std::nullopt : c.content) << c.relative;
    }
}

TEST(PseudoFiles, JsonFilesAbove64MiBAreUnreadable) {
    TempRoot root;
    // The two quotes count towards the size: limit − 2 letters make a file of exactly the limit,
    // and limit − 1 letters make one byte too many. Both are valid JSON, so only the size can
    // decide.
    root.write("fits.json", "\"" + std::string(kMaxJsonFileBytes - 2, 'x') + "\"");
    root.write("big.json", "\"" + std::string(kMaxJsonFileBytes - 1, 'x') + "\"");
    EXPECT_TRUE(read_json_file(root.path("fits.json").string()));
    EXPECT_FALSE(read_json_file(root.path("big.json").string()));
}

TEST(PseudoFiles, TheWalkDoesNotEnterProcOrSys) {
    TempRoot root;
    root.write("dist/a.js", "12345");
    root.symlink("/sys", "dist/sys");
    root.symlink("/proc", "dist/proc");
    // The links lead out of the root and count as missing; /proc walked on
    // its own is refused as a pseudo file system.
    const DirFd fd(root.path().string());
    const DirSize size = calculate_dir_size(fd.get(), "dist");
    EXPECT_EQ(size.files, 1u);
    EXPECT_EQ(size.bytes, 5u);
    const DirFd proc("/proc");
    EXPECT_EQ(calculate_dir_size(proc.get(), "self").files, 0u);
}

}  // namespace
}  // namespace kestrine
