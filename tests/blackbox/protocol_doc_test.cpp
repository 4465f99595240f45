// Every example exchange in docs/protocol.md is what the binary answers for
// that request against the documented fixture, so the document cannot drift.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace kestrine::testing {
namespace {

struct Example {
    std::string request;
    std::string response;
    int line;
};

/// Example pairs are written as a line starting "→ " (the request) followed
/// by a line starting "← " (the answer).
std::vector<Example> examples_in(const std::string& doc) {
    std::vector<Example> examples;
    std::istringstream in(doc);
    std::string line, pending;
    int number = 0, pending_line = 0;
    const std::string to = "\xE2\x86\x92 ", from = "\xE2\x86\x90 ";
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind(to, 0) == 0) {
            pending = line.substr(to.size());
            pending_line = number;
        } else if (line.rfind(from, 0) == 0 && !pending.empty()) {
            examples.push_back({pending, line.substr(from.size()), pending_line});
            pending.clear();
        }
    }
    return examples;
}

/// The fixture the document describes: @tavrin/agent 1.4.2 installed with a
/// backup record of 1.0.0, and fake bun (which adds what it is asked for and
/// removes what it is asked to) and systemctl.
void prepare(Sandbox& box) {
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.2"}})");
    box.write_file("node_modules/@tavrin/agent/package.json",
                   R"({"name":"@tavrin/agent","version":"1.4.2","main":"dist/index.js"})");
    box.write_file("node_modules/@tavrin/agent/dist/index.js", "module.exports = 42;\n");
    box.write_file("backups/tavrin-agent.json", "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
    const timespec times[2] = {{0, UTIME_OMIT}, {1714564800, 500000000}};
    utimensat(AT_FDCWD, (box.root() / "node_modules/@tavrin/agent/package.json").c_str(), times, 0);
    box.add_fake("bun", R"(if [ "$1" = audit ]; then
  printf '{"advisories":{"1":{"module_name":"left-pad","severity":"HIGH","title":"Prototype pollution","url":"https://example.com/advisory/1"}}}'
  exit 0
fi
if [ "$1" = remove ]; then printf '{"dependencies":{}}' > package.json; rm -rf "node_modules/$2"; exit 0; fi
case "$2" in
  @tavrin/missing*) printf 'error: GET @tavrin/missing - 404\n' >&2; exit 1;;
  *@*@*) v="${2##*@}";;
  *) v=2.0.0;;
esac
printf '{"dependencies":{"@tavrin/agent":"^%s"}}' "$v" > package.json)");
    box.add_fake("systemctl", "printf 'ActiveState=active\\nSubState=running\\nMainPID=4242\\n'");
}

// With KESTRINE_DOC_UPDATE=1 the answers in the document are rewritten from
// the binary instead of checked (review the diff before committing it).
TEST(ProtocolDocument, ExamplesMatchTheBinary) {
    const std::string path = KESTRINE_SOURCE_DIR "/docs/protocol.md";
    std::string doc = read_file(path);
    const auto examples = examples_in(doc);
    ASSERT_GE(examples.size(), 12u) << "the document lost its examples";
    const bool update = std::getenv("KESTRINE_DOC_UPDATE") != nullptr;
    for (const Example& e : examples) {
        Sandbox box;
        prepare(box);
        RunResult r = box.run(e.request + "\n");
        if (update) {
            const std::string old_line = "\xE2\x86\x90 " + e.response + "\n";
            std::string answer = r.out;
            const std::size_t at = doc.find(old_line, doc.find(e.request));
            if (at != std::string::npos) doc.replace(at, old_line.size(), "\xE2\x86\x90 " + answer);
            continue;
        }
        EXPECT_EQ(r.out, e.response + "\n") << "docs/protocol.md line " << e.line << ": " << e.request;
    }
    if (update) std::ofstream(path, std::ios::binary) << doc;
}

}  // namespace
}  // namespace kestrine::testing
