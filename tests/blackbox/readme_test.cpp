// Every `$ kestrine ...` example in README.md prints what the README shows:
// each block of examples is replayed, in order, on a terminal against the
// fixture below, so that the README cannot drift from the command.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>

namespace kestrine::testing {
namespace {

struct Example {
    std::string command;  ///< after "$ "
    std::string output;   ///< the lines shown under it
    int line;
};

/// The README's examples, one list per block: a block is a run of lines
/// indented by four spaces whose first starts with "$ kestrine"; each "$ "
/// line is a command and the lines below it, up to the next, its output.
std::vector<std::vector<Example>> example_blocks(const std::string& readme) {
    std::vector<std::vector<Example>> blocks;
    std::istringstream in(readme);
    bool in_block = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const bool indented = line.starts_with("    ");
        const std::string text = indented ? line.substr(4) : "";
        if (indented && text.starts_with("$ ")) {
            if (!in_block) blocks.emplace_back();
            in_block = true;
            blocks.back().push_back({text.substr(2), "", number});
        } else if (in_block && indented) {
            blocks.back().back().output += text + "\n";
        } else {
            in_block = false;
        }
    }
    return blocks;
}

/// The fixture the README's examples describe: @tavrin/agent 1.4.2
/// installed, a package manager that adds, removes and re-syncs what it is
/// asked to and reports two advisories, a service manager that says the
/// service runs.
void prepare(Sandbox& box) {
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.2"}})");
    box.write_file("node_modules/@tavrin/agent/package.json", R"({"name":"@tavrin/agent","version":"1.4.2"})");
    box.write_file("node_modules/@tavrin/agent/dist/index.js", "module.exports = 42;\n");
    box.add_fake("bun", R"sh(for package; do :; done  # the last argument
case "$1" in
  audit)
    printf '%s' '{"kestrine-dep":[{"id":1,"url":"https://x/1","title":"Prototype Pollution","severity":"high"},{"id":2,"url":"https://x/2","title":"ReDoS","severity":"low"}]}'
    exit 1;;
  remove)
    printf '{"dependencies":{}}' > package.json
    rm -rf "node_modules/$package";;
  add)
    case "$package" in
      *@*@*) v="${package##*@}";;
      *) v=2.0.0;;
    esac
    printf '{"dependencies":{"@tavrin/agent":"^%s"}}' "$v" > package.json
    mkdir -p node_modules/@tavrin/agent
    printf '{"name":"@tavrin/agent","version":"%s"}' "$v" > node_modules/@tavrin/agent/package.json;;
  install)
    # What the root declares, unpacked (as from the cache).
    v=$(grep -o '"@tavrin/agent": *"[^"]*"' package.json | sed 's/.*"[~^]\{0,1\}\([^"~^]*\)"$/\1/')
    [ -z "$v" ] && exit 0
    mkdir -p node_modules/@tavrin/agent
    printf '{"name":"@tavrin/agent","version":"%s"}' "$v" > node_modules/@tavrin/agent/package.json;;
esac)sh");
    box.add_fake("systemctl", "printf 'ActiveState=active\\nSubState=running\\nMainPID=4242\\n'");
    box.link_tool("kestrine", KESTRINE_CLI);
    // A terminal as plain as the README: no colour, no spinner.
    box.set_env("TERM", "dumb");
    box.set_env("TZ", "UTC");
}

/// What a shell on a terminal 100 columns wide shows for `command`, both
/// output streams in the order they were written.
std::string on_terminal(Sandbox& box, const std::string& command) {
    RunOptions options;
    options.command = {"/usr/bin/script", "-qec", "stty cols 100 rows 50; " + command, "/dev/null"};
    std::string shown = box.run("", options).out;
    std::erase(shown, '\r');
    return shown;
}

TEST(Readme, KestrineExamplesAreWhatItPrints) {
    const auto blocks = example_blocks(read_file(KESTRINE_SOURCE_DIR "/README.md"));
    ASSERT_FALSE(blocks.empty()) << "README.md lost its kestrine examples";
    for (const auto& block : blocks) {
        Sandbox box;
        prepare(box);
        for (const Example& e : block) {
            SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": $ " + e.command);
            ASSERT_TRUE(e.command.starts_with("kestrine ")) << "an example this test cannot replay";
            EXPECT_EQ(on_terminal(box, e.command), e.output);
        }
    }
}

}  // namespace
}  // namespace kestrine::testing
