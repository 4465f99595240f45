// Package trees of any depth and file names of any bytes: the baseline
// records them, verify compares with them and answers, and the answer gives
// the bytes back.
#include "ops/verify.h"
#include "package_tree.h"
#include "service/event_loop.h"
#include "service/streams.h"
#include "store/baseline.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

namespace kestrine::testing {
namespace {

// verify_answer pastes this into a JSON string without escaping, so it must hold no quote or
// backslash. The trees below put the package in the matching directory under node_modules.
constexpr const char* kName = "@tavrin/agent";

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t k = 0; k < times; ++k) out += piece;
    return out;
}

// Turns each listed path back into raw bytes with path_bytes. A text that is not in the listed
// form fails the test and leaves an empty string, so the later entries keep their places.
std::vector<std::string> listed_bytes(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) {
        const auto bytes = path_bytes(p.get<std::string>());
        EXPECT_TRUE(bytes) << p;
        out.push_back(bytes.value_or(""));
    }
    return out;
}

/// A verify answer as the request loop writes it: there must be one, and it
/// must be JSON.
nlohmann::json verify_answer(const Context& context) {
    // One request on one line, ended by a newline. The text after kName closes the name, the
    // params and the request.
    service::StringInput in(std::string(R"({"jsonrpc":"2.0","id":"1","method":"verify","params":{"packageName":")") + kName +
                            "\"}}\n");
    service::StringOutput out;
    EXPECT_FALSE(service::run_event_loop(context, in, out));
    EXPECT_FALSE(out.text().empty()) << "verify gave no answer";
    // Parsing empty text would throw; a null value lets the caller's expectations fail instead.
    if (out.text().empty()) return nullptr;
    return nlohmann::json::parse(out.text()).at("result");
}

/// Fewer descriptors than the deepest tree has levels: a walk that keeps
/// one open per level runs out.
class DescriptorLimit {
public:
    // Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    explicit DescriptorLimit(rlim_t most) {
        ::getrlimit(RLIMIT_NOFILE, &was_);
        rlimit lower = was_;
        // Never raises the limit: with 256 asked, a soft limit of 1024 becomes 256 and one of 100
        // stays 100.
        lower.rlim_cur = std::min<rlim_t>(most, was_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &was_); }

private:
    rlimit was_{};
};

TEST(PackagePaths, AnyDepthAndAnyBytesAreRecordedComparedAndAnswered) {
    struct Case {
        const char* what;
        std::string path;  ///< below the package directory
        Made kind;
        std::string content;  ///< a file's bytes, or what a link says
    };
    // 2,000 times "d/" plus "index.js" is 4,008 bytes, while "dir/" gives 8,008, past Linux's
    // PATH_MAX of 4,096. In the directory case \xc3 opens a two-byte sequence that "(" cannot
    // finish. The last case holds a real backslash followed by "xff", which is valid UTF-8.
    const std::vector<Case> cases = {
        {"2,000 nested directories", repeated("d/", 2000) + "index.js", Made::File, "1\n"},
        {"2,000 nested directories, the path longer than PATH_MAX", repeated("dir/", 2000) + "index.js", Made::File, "1\n"},
        {"a file name that is not UTF-8", "dist/bad\xff.js", Made::File, "1\n"},
        {"a directory name that is not UTF-8, with controls and a backslash", "dist/\x1b[31m\\\xc3(/x.js", Made::File, "1\n"},
        {"a link whose name and target are not UTF-8", "dist/l\xfe.js", Made::Link, "t\xfe.js"},
        {"a UTF-8 name that reads like an escape", "dist/bad\\xff.js", Made::File, "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        root.write("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.0.0"})");
        root.write("node_modules/@tavrin/agent/dist/index.js", "1\n");
        const std::string package = root.path("node_modules/@tavrin/agent").string();
        // The helpers work relative to this descriptor, because the longest path cannot be handed
        // to the system in one piece.
        const int top = ::open(package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top, 0);
        ASSERT_TRUE(make_at(top, c.path, c.kind, c.content));

        int error = -1;
        {
            // Covers recording and the first comparison; the old limit is back at the end of this
            // block, also when an ASSERT returns early.
            const DescriptorLimit limit(256);
            const auto recorded = record_baseline(root.context(), kName, error);
            ASSERT_TRUE(recorded) << error;
            // package.json, dist/index.js and the case's own entry make three, whether or not
            // directories count.
            EXPECT_GE(*recorded, 3u);
            const auto unchanged = compare_with_baseline(root.context(), kName);
            ASSERT_TRUE(unchanged);
            EXPECT_EQ(unchanged->changed(), 0u);
        }
        nlohmann::json v = verify_answer(root.context());
        EXPECT_EQ(v["intact"], true) << v;

        // Changed in place: the content, or where the link leads.
        ASSERT_TRUE(remove_at(top, c.path));
        // The old entry has to be gone first, since symlinkat fails on a name that exists. A file
        // goes from "1\n" to "1\nx", a link gets a longer target.
        ASSERT_TRUE(make_at(top, c.path, c.kind, c.content + "x"));
        const auto changed = compare_with_baseline(root.context(), kName);
        ASSERT_TRUE(changed);
        // The comparison holds raw bytes; only verify's JSON needs decoding with listed_bytes.
        EXPECT_EQ(changed->modified, std::vector<std::string>{c.path});
        v = verify_answer(root.context());
        EXPECT_EQ(v["intact"], false);
        EXPECT_EQ(listed_bytes(v["modified"]), std::vector<std::string>{c.path});

        // Renamed: the old name missing, the new one added.
        const std::string renamed = c.path + "\x80";
        ASSERT_TRUE(remove_at(top, c.path));
        // The original content again, so only the name differs from the baseline.
        ASSERT_TRUE(make_at(top, renamed, c.kind, c.content));
        v = verify_answer(root.context());
        EXPECT_EQ(listed_bytes(v["missing"]), std::vector<std::string>{c.path});
        EXPECT_EQ(listed_bytes(v["added"]), std::vector<std::string>{renamed});
        // A rename counts twice, once as missing and once as added.
        EXPECT_EQ(v["changed_files"], 2);

        ::close(top);
        // Empties the package one directory at a time while root still exists.
        remove_contents(package);
    }
}

TEST(PackagePaths, UTF8PathsAreListedAsTheyAre) {
    // What clients read today stays the same text.
    TempRoot root;
    root.write("node_modules/@tavrin/agent/package.json", R"({"version":"1.0.0"})");
    root.write("node_modules/@tavrin/agent/dist/index.js", "1\n");
    int error = 0;
    ASSERT_TRUE(record_baseline(root.context(), kName, error));
    root.write("node_modules/@tavrin/agent/dist/caf\xc3\xa9 \\x.js", "");
    // The path does not start with "./", so its single backslash stands for itself and is not
    // doubled.
    EXPECT_EQ(verify_answer(root.context())["added"], nlohmann::json::array({"dist/caf\xc3\xa9 \\x.js"}));
}

TEST(PackagePaths, BaselinesWrittenBeforeHexPathsAreReadAsBefore) {
    TempRoot root;
    // These two bytes must agree with the size and hash in the baseline below, or the file would
    // count as modified. No package.json is written, as the baseline lists none and it would show
    // up as added.
    root.write("node_modules/@tavrin/agent/dist/index.js", "1\n");
    root.write(".kestrine/baselines/tavrin-agent.json", R"({"files":[)"
               R"({"path":"dist","type":"directory"},)"
               R"({"path":"dist/index.js","sha256":"4355a46b19d348dc2f57c046f8ef63d4538ebb936000f3c9ee954a27460dd865","size":2,"type":"file"},)"
               R"({"path":"gone.js","sha256":"","size":0,"type":"file"}],"package":"@tavrin/agent","version":"1.0.0"})");
    const auto comparison = compare_with_baseline(root.context(), kName);
    ASSERT_TRUE(comparison);
    EXPECT_EQ(comparison->modified, std::vector<std::string>{});
    EXPECT_EQ(comparison->missing, std::vector<std::string>{"gone.js"});
    EXPECT_EQ(comparison->added, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrine::testing
