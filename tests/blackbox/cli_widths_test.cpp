// kestrine's tables on terminals of every width: nothing runs past the
// edge, neither a version nor a failure reason is ever cut, and a column
// left out is named.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrine::testing {
namespace {

namespace fs = std::filesystem;

const std::string kReason = "Failed to connect to bus: No such file or directory";
const std::string kFailure = "bun add failed: error: GET http://127.0.0.1:4873/@tavrin%2fhelper - 503";

/// A stand-in service that answers list, health, audit, update and
/// updateAll as a host with two packages would.
fs::path stand_in(const fs::path& dir) {
    fs::create_directories(dir);
    const std::map<std::string, std::string> answers = {
        {"list", R"([{"installed":true,"name":"@tavrin/agent","service":"agent","version":"1.4.2-beta.7"},)"
                 R"({"installed":true,"name":"@tavrin/helper-with-a-long-name","service":"helper","version":"0.1.0"}])"},
        {"health", R"({"healthy":false,"services":[{"name":"agent","pid":0,"reason":")" + kReason +
                       R"(","status":"unknown"},{"name":"helper","pid":0,"reason":")" + kReason + R"(","status":"unknown"}]})"},
        {"audit", R"([{"description":"https://example.com/advisories/GHSA-xxxx-yyyy-zzzz","packageName":"kestrine-dep",)"
                  R"("severity":"high","vulnerability":"Prototype pollution in the merge helper of the options parser"}])"},
        {"updateAll", R"([{"changed":true,"error_kind":null,"installed_version":"2.0.0",)"
                      R"("message":"Updated @tavrin/agent to 2.0.0",)"
                      R"("packageName":"@tavrin/agent","previous_version":"1.4.2","success":true,"version":"2.0.0"},)"
                      R"({"changed":false,"error_kind":"network","installed_version":"0.1.0","message":")" + kFailure +
                          R"(","packageName":"@tavrin/helper-with-a-long-name","previous_version":"0.1.0",)"
                          R"("success":false,"version":"unknown"}])"},
    };
    for (const auto& [method, result] : answers) {
        std::ofstream(dir / method) << R"({"jsonrpc":"2.0","id":"1","result":)" << result << "}\n";
    }
    const fs::path script = dir / "stand-in";
    std::ofstream(script) << "#!/bin/sh\n"
                             "while IFS= read -r request; do\n"
                             "  method=$(printf '%s\\n' \"$request\" | sed -n 's/.*\"method\":\"\\([^\"]*\\)\".*/\\1/p')\n"
                             "  [ \"$method\" = shutdown ] && exit 0\n"
                             "  cat '" << dir.string() << "'/\"$method\"\n"
                             "done\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

/// What kestrine prints on a pseudo-terminal `columns` wide, colour off,
/// without the spinner's line.
std::string on_terminal(const fs::path& service, std::size_t columns, const std::string& args) {
    const std::string command = "script -qec \"stty cols " + std::to_string(columns) + " rows 50; LC_ALL=C.UTF-8 " +
                                KESTRINE_CLI + " --color never --service " + service.string() + " " + args +
                                " 2>/dev/null\" /dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        ::pclose(pipe);
    }
    std::string clean;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (out[k] == '\r') continue;
        if (out[k] == '\x1b') {  // an escape sequence: up to its final letter
            while (k < out.size() && !std::isalpha(static_cast<unsigned char>(out[k]))) ++k;
            continue;
        }
        clean.push_back(out[k]);
    }
    return clean;
}

/// Columns of a line of UTF-8 text (every character here is one column).
std::size_t width_of(const std::string& line) {
    std::size_t n = 0;
    for (const unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(CliWidths, TablesFitEveryTerminalAndKeepVersionsAndReasonsWhole) {
    struct Case {
        std::string args;
        std::vector<std::string> whole;  ///< shown uncut at every width
    };
    const std::vector<Case> cases = {
        {"list", {"@tavrin/helper-with-a-long-name", "1.4.2-beta.7", "0.1.0"}},
        {"health", {kReason, "unknown"}},
        {"audit", {"kestrine-dep", "high"}},
        {"update --all", {kFailure, "2.0.0", "@tavrin/helper-with-a-long-name"}},
    };
    Sandbox box;
    const fs::path service = stand_in(box.base() / "service");
    for (const std::size_t columns : {20u, 30u, 60u, 120u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args + " at " + std::to_string(columns) + " columns");
            const std::string out = on_terminal(service, columns, c.args);
            ASSERT_FALSE(out.empty());
            // Every column of the whole table is there, or named as left out.
            std::istringstream wide(on_terminal(service, 500, c.args));
            std::string header_line;
            std::getline(wide, header_line);
            std::istringstream headers(header_line);
            for (std::string header; headers >> header;) EXPECT_NE(out.find(header), std::string::npos) << header << "\n" << out;
            std::istringstream lines(out);
            std::vector<std::string> long_lines;
            for (std::string line; std::getline(lines, line);) {
                if (width_of(line) > columns) long_lines.push_back(line);
            }
            EXPECT_TRUE(long_lines.empty()) << out;
            // Wrapped, perhaps, but whole: every character of it, in order.
            const auto squeezed = [](const std::string& text) {
                std::string out;
                for (const char ch : text) {
                    if (!std::isspace(static_cast<unsigned char>(ch))) out.push_back(ch);
                }
                return out;
            };
            for (const std::string& w : c.whole) EXPECT_NE(squeezed(out).find(squeezed(w)), std::string::npos) << w << "\n" << out;
        }
    }
    EXPECT_NE(on_terminal(service, 60, "audit").find("\n(not shown at this width: DESCRIPTION)\n"), std::string::npos)
        << on_terminal(service, 60, "audit");
    // Wide enough, a table is a table.
    EXPECT_NE(on_terminal(service, 120, "list").find("PACKAGE                          VERSION       SERVICE"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrine::testing
