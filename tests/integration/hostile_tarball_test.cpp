// Packages whose tarballs alone are hostile to the service's own records: a
// tree deeper than any recursion should go, file names that are not UTF-8.
// Installed with the real package manager from a local registry; every
// request must be answered, and every later start too.
#include "../blackbox/harness.h"
#include "local_registry.h"
#include "real_root.h"
#include "os/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;


/// Directory levels in the deep package: about what the package manager
/// still unpacks, and far more than a walk that recurses per level survives.
constexpr int kDeepLevels = 1900;

/// Makes `levels` directories "d" one inside the other below `dir`, with a
/// file at the bottom; through descriptors, since the path outgrows PATH_MAX.
bool make_deep(const fs::path& dir, int levels) {
    fs::create_directories(dir);
    int fd = ::open(dir.c_str(), O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    const int leaf = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool written = leaf >= 0 && ::write(leaf, "at the bottom\n", 14) == 14;
    if (leaf >= 0) ::close(leaf);
    ::close(fd);
    return written;
}

/// Removes a tree too deep for std::filesystem.
void remove_tree(const fs::path& path) { run_process("rm", {"-rf", path.string()}, std::nullopt); }

class HostileTarball : public ::testing::Test {
protected:
    /// Packs package/ below `staging` with tar (names kept as bytes) and
    /// publishes the tarball as it is.
    static bool publish_tarball(const fs::path& staging) {
        const fs::path tarball = staging / "package.tgz";
        if (!run_process("tar", {"-czf", tarball.string(), "package"}, staging.string()).succeeded()) return false;
        return run_process("npm", {"publish", tarball.string(), "--registry", registry_->url(), "--userconfig", npmrc_.string()},
                           staging.string())
            .succeeded();
    }

    /// A package's staging directory with its manifest and main file.
    static fs::path stage(const std::string& name) {
        const fs::path staging = fs::temp_directory_path() / ("kestrine-hostile-" + std::to_string(getpid())) / name;
        remove_tree(staging);
        write(staging / "package/package.json",
              nlohmann::json{{"name", "@tavrin/" + name}, {"version", "1.0.0"}, {"main", "dist/index.js"}}.dump());
        write(staging / "package/dist/index.js", "module.exports = 1;\n");
        return staging;
    }

    static void SetUpTestSuite() {
        registry_ = new LocalRegistry(kTools, "kestrine-hostile-registry");
        ASSERT_TRUE(registry_->ready()) << "the local registry did not start";
        npmrc_ = registry_->login();

        const fs::path deep = stage("deep");
        ASSERT_TRUE(make_deep(deep / "package/deep", kDeepLevels));
        ASSERT_TRUE(publish_tarball(deep)) << "could not publish the deep package";

        const fs::path odd = stage("odd-names");
        write(odd / "package/dist/bad\xff.js", "module.exports = 2;\n");
        ASSERT_TRUE(publish_tarball(odd)) << "could not publish the package with a name that is not UTF-8";
    }
    static void TearDownTestSuite() {
        delete registry_;
        registry_ = nullptr;
        remove_tree(fs::temp_directory_path() / ("kestrine-hostile-" + std::to_string(getpid())));
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBun)) << "run scripts/install-npm-tools.sh first";
        use_real_bun(box_, registry_->url());
    }

    // The package manager's cache holds the deep tree too.
    void TearDown() override { remove_tree(box_.base() / "bun-cache"); }

    /// One start of the service, one request: exactly one answer.
    nlohmann::json call(const std::string& method, const std::string& params = "") {
        RunResult r = box_.run(request("1", method, params));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const auto lines = r.lines();
        EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
        return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0]).at("result");
    }

    static LocalRegistry* registry_;
    static fs::path npmrc_;
    Sandbox box_;
};

LocalRegistry* HostileTarball::registry_ = nullptr;
fs::path HostileTarball::npmrc_;

TEST_F(HostileTarball, InstalledVerifiedAndStartedAgainWithoutACrash) {
    const struct {
        const char* name;
        const char* unpacked;  ///< a file the package manager unpacked, below the package
    } cases[] = {
        {"deep", nullptr},
        {"odd-names", "dist/bad\xff.js"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("@tavrin/") + c.name;
        const std::string params = R"({"packageName":")" + name + R"("})";
        const nlohmann::json installed = call("install", R"({"packageName":")" + name + R"(","version":"1.0.0"})");
        EXPECT_EQ(installed["success"], true) << installed;
        EXPECT_FALSE(fs::exists(box_.root() / ".kestrine/change")) << "a journal was left";
        const fs::path package = box_.root() / "node_modules/@tavrin" / c.name;
        if (c.unpacked) EXPECT_TRUE(fs::exists(package / c.unpacked)) << "the package manager did not unpack it";

        nlohmann::json verified = call("verify", params);
        EXPECT_EQ(verified["success"], true) << verified;
        EXPECT_EQ(verified["intact"], true) << verified;

        // A file with a name that is not UTF-8 added after the baseline is
        // named, in the form the client can turn back into bytes.
        write(package / "dist/added\xfe.js", "x\n");
        verified = call("verify", params);
        EXPECT_EQ(verified["intact"], false) << verified;
        EXPECT_EQ(verified["added"], nlohmann::json::array({"./dist/added\\xfe.js"})) << verified;

        // Later starts answer, a change included.
        EXPECT_EQ(call("list").size(), 1u);
        const nlohmann::json recorded = call("recordBaseline", params);
        EXPECT_EQ(recorded["success"], true) << recorded;
        remove_tree(box_.root() / "node_modules");
        fs::remove(box_.root() / "bun.lock");
        box_.write_file("package.json", R"({"name":"kestrine-root","private":true})");
    }
}

}  // namespace
}  // namespace kestrine::testing
