// What automation decides on, against the real package manager and a local
// registry: why a change failed (error_kind, from what bun really prints) and
// what the registry offers (outdated), without changing anything.
#include "../blackbox/harness.h"
#include "local_registry.h"
#include "real_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;


// Drives install and outdated requests through the sandboxed service and checks the JSON answers
// and the root files left behind. The suite publishes a small set of packages once to one shared
// registry, while each test gets a fresh sandbox whose bunfig.toml points at it. A test brings on
// a registry failure by rewriting that file to another address before its next call. The tests
// publish nothing themselves, so they don't depend on one another's order.
class RegistryAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registry_ = new LocalRegistry(kTools, "kestrine-answers-registry");
        ASSERT_TRUE(registry_->ready()) << "the local registry did not start";
        const fs::path npmrc = registry_->login();
        // Takes npmrc and registry_ from the enclosing function, so login must come first. The
        // dist-tag is always given, since npm publish would otherwise use latest.
        const auto publish = [&](const std::string& name, const std::string& version, const std::string& tag,
                                 const nlohmann::json& extra = nlohmann::json::object()) {
            return registry_->publish_dir(npmrc, registry_->lay_out_package(name, version, extra, "module.exports = 1;\n"), tag);
        };
        // Tagged old so that latest is left for 2.0.0 alone, which the outdated test expects to
        // see offered to a root on 1.0.0.
        for (const char* version : {"1.0.0", "1.4.2"}) ASSERT_TRUE(publish("@tavrin/agent", version, "old"));
        ASSERT_TRUE(publish("@tavrin/agent", "2.0.0", "latest"));
        ASSERT_TRUE(publish("@tavrin/agent", "3.0.0-beta.1", "next"));
        ASSERT_TRUE(publish("@tavrin/broken", "1.0.0", "latest", {{"scripts", {{"postinstall", "exit 3"}}}}));
    }
    static void TearDownTestSuite() {
        delete registry_;
        registry_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBun)) << "run scripts/install-npm-tools.sh first";
        // bun runs a dependency's lifecycle scripts only when it is trusted. Without this entry
        // the postinstall that exits 3 would be skipped and the install would not fail as the
        // table expects.
        use_real_bun(box_, registry_->url(), R"({"name":"kestrine-root","private":true,"trustedDependencies":["@tavrin/broken"]})");
    }

    void point_at(const std::string& url) { box_.write_file("bunfig.toml", scope_registry(url)); }

    // Expects exactly one line of output. An answer without a result member makes at() throw,
    // which fails the test, and no output at all gives a null value.
    nlohmann::json call(const std::string& method, const std::string& params = "") {
        RunResult r = box_.run(request("1", method, params));
        const auto lines = r.lines();
        EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
        return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0]).at("result");
    }

    static LocalRegistry* registry_;
    Sandbox box_;
};

LocalRegistry* RegistryAnswers::registry_ = nullptr;

TEST_F(RegistryAnswers, ErrorKindsOfRealFailures) {
    const struct {
        const char* what;
        const char* params;
        bool registry_down;
        const char* kind;
    } cases[] = {
        {"no such package", R"({"packageName":"@tavrin/missing"})", false, "not_found"},
        {"no such version", R"({"packageName":"@tavrin/agent","version":"9.9.9"})", false, "not_found"},
        {"no such tag", R"({"packageName":"@tavrin/agent","version":"nightly"})", false, "not_found"},
        {"a failing postinstall", R"({"packageName":"@tavrin/broken"})", false, "failed"},
        {"the registry refuses connections", R"({"packageName":"@tavrin/agent","version":"2.0.0"})", true, "network"},
        {"a refused version", R"({"packageName":"@tavrin/agent","version":"file:/tmp/x"})", false, "invalid"},
    };
    for (const auto& c : cases) {
        if (c.registry_down) point_at("http://127.0.0.1:" + std::to_string(free_port()) + "/");
        // Read afresh for each case, so a failed install is held to leaving package.json byte for
        // byte as it found it.
        const std::string manifest_before = read_file(box_.root() / "package.json");
        const auto answer = call("install", c.params);
        EXPECT_EQ(answer["success"], false) << c.what << ": " << answer;
        EXPECT_EQ(answer["error_kind"], c.kind) << c.what << ": " << answer["message"];
        EXPECT_EQ(answer["changed"], false) << c.what;
        EXPECT_EQ(read_file(box_.root() / "package.json"), manifest_before) << c.what;
        // Undoes the refused address, so the next case fails for its own reason and not as a
        // network error.
        point_at(registry_->url());
    }
}

TEST_F(RegistryAnswers, OutdatedTellsWhatTheRegistryOffersAndChangesNothing) {
    ASSERT_EQ(call("install", R"({"packageName":"@tavrin/agent","version":"1.0.0"})")["success"], true);
    const std::string manifest = read_file(box_.root() / "package.json");
    const std::string lockfile = read_file(box_.root() / "bun.lock");

    // Without parameters the answer covers what the root declares. Here wanted is null because no
    // version was asked about, and latest is 2.0.0 although the next tag holds a higher
    // prerelease.
    const auto all = call("outdated");
    EXPECT_EQ(all, nlohmann::json::parse(
                       R"([{"declared":"1.0.0","error":null,"error_kind":null,"installed":"1.0.0","latest":"2.0.0",)"
                       R"("outdated":true,"packageName":"@tavrin/agent","wanted":null}])"));
    const struct {
        const char* version;
        nlohmann::json wanted;
        nlohmann::json kind;
    } cases[] = {
        {"1.4.2", "1.4.2", nullptr},
        {"next", "3.0.0-beta.1", nullptr},
        {"9.9.9", nullptr, "not_found"},
    };
    // wanted is what the requested version or tag resolves to: next gives 3.0.0-beta.1, while
    // 9.9.9 matches nothing and leaves null with not_found.
    for (const auto& c : cases) {
        const auto rows = call("outdated", std::string(R"({"packageName":"@tavrin/agent","version":")") + c.version + "\"}");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["wanted"], c.wanted) << c.version;
        EXPECT_EQ(rows[0]["error_kind"], c.kind) << c.version;
    }
    const auto missing = call("outdated", R"({"packageName":"@tavrin/missing"})");
    EXPECT_EQ(missing[0]["error_kind"], "not_found") << missing;
    // Stays in place for the rest of the test, as the checks after this call only read local
    // files.
    point_at("http://127.0.0.1:" + std::to_string(free_port()) + "/");
    const auto down = call("outdated", R"({"packageName":"@tavrin/agent"})");
    EXPECT_EQ(down[0]["error_kind"], "network") << down;
    EXPECT_EQ(down[0]["error"], "bun info exited with status 1: ConnectionRefused: view request failed to send");

    EXPECT_EQ(read_file(box_.root() / "package.json"), manifest);
    EXPECT_EQ(read_file(box_.root() / "bun.lock"), lockfile);
}

// A registry that takes the connection and never answers: bun would wait for
// ever, so the question is given up on.
TEST_F(RegistryAnswers, ARegistryThatNeverAnswersIsGivenUpOn) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads back
    // below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept: the kernel completes the handshake from the backlog, so the
    // client connects and then waits for a reply.
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    point_at("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    const auto rows = call("outdated", R"({"packageName":"@tavrin/agent"})");
    // Kept open until the answer is in, as closing sooner would turn the silence into a broken
    // connection. It comes before the checks because a failing ASSERT_EQ returns at once.
    close(listener);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["error_kind"], "network");
    EXPECT_EQ(rows[0]["error"], "bun info got no answer from the registry within 30 s");
}

}  // namespace
}  // namespace kestrine::testing
