// The request loop and the process as a whole, through the real binary.
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestrine::testing {
namespace {

/// Log lines without their timestamps, after checking the timestamp form.
std::vector<std::string> log_events(const std::string& err) {
    // Anchored at the start, the pattern spans 28 characters including the trailing space, so what
    // remains begins with the level. That is why INFO and WARN events keep one leading space in
    // the expectations below, while ERROR has none.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::vector<std::string> events;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, stamp)) {
            events.push_back(line.substr(m.length()));
        } else {
            // Kept with a marker instead of dropped, so that stray output shows up in an exact
            // comparison of the events.
            events.push_back("<unstamped> " + line);
        }
    }
    return events;
}

TEST(Loop, AnswersEachLineInOrderAndEndsAtEndOfInput) {
    Sandbox box;
    box.set_env("KESTRINE_LOG", "info");
    // Counted from zero, the lines are: 0 empty, 1 blanks, 2 the first request, 3 an em space, 4
    // the numeric id, 5 invalid UTF-8, 6 a request after a no-break space, 7 a request without a
    // final newline. Blank lines get neither an answer nor a log event, but they do advance the
    // `line=` count.
    const std::string input = std::string("\n  \t \n") + request("1", "nope") + "\xE2\x80\x83\r\n" +
                              "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"x\"}\r\n" +
                              "\xFF\xFE broken\n" + "\xC2\xA0" + R"({"jsonrpc":"2.0","id":"a\"\\\u0001\u00e9\/","method":"Shutdown"})" + "\n" +
                              R"({"jsonrpc":"2.0","id":"last","method":"list "})";
    RunResult r = box.run(input);
    EXPECT_EQ(r.exit_status, 0);
    // Eight lines give four answers, as the invalid UTF-8 is only logged. Column 23 is the digit 7
    // itself, and since that id cannot be used the answer carries "unknown". Method names match
    // exactly: neither a capital S nor a trailing space is forgiven.
    EXPECT_EQ(r.lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":"1","error":{"code":-32601,"message":"Method not found: nope"}})",
                             R"({"jsonrpc":"2.0","id":"unknown","error":{"code":-32700,"message":"Parse error: invalid type: integer `7`, expected a string at line 1 column 23"}})",
                             "{\"jsonrpc\":\"2.0\",\"id\":\"a\\\"\\\\\\u0001\xC3\xA9/\",\"error\":{\"code\":-32601,\"message\":\"Method not found: Shutdown\"}}",
                             R"({"jsonrpc":"2.0","id":"last","error":{"code":-32601,"message":"Method not found: list "}})",
                         }));
    EXPECT_EQ(log_events(r.err),
              (std::vector<std::string>{
                  " INFO kestrine_core: Kestrine Core started, listening on stdin...",
                  " INFO kestrine_core: Handling request id=1 method=nope",
                  " WARN kestrine_core: Failed to parse request line=4 error=invalid type: integer `7`, expected a string at line 1 column 23",
                  "ERROR kestrine_core: Failed to read line from stdin line=5 error=stream did not contain valid UTF-8",
                  " INFO kestrine_core: Handling request id=a\"\\\\x01\xC3\xA9/ method=Shutdown",
                  " INFO kestrine_core: Handling request id=last method=list ",
                  " INFO kestrine_core: Kestrine Core shutting down (EOF on stdin)",
              }));
}

TEST(Loop, ShutdownAnswersAndReadsNothingAfterIt) {
    Sandbox box;
    box.set_env("KESTRINE_LOG", "kestrine_core=debug");
    // Both pieces after the shutdown would leave a trace if they were handled, the list as a
    // second answer and the bad byte as an error event. The exact output and the count of four
    // events rule out both.
    RunResult r = box.run(request("s", "shutdown") + request("after", "list") + "\xFF\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"result\":{\"shutting_down\":true}}\n");
    const auto events = log_events(r.err);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], " INFO kestrine_core: Shutdown requested");
    EXPECT_EQ(events[3], " INFO kestrine_core: Shutting down...");
}

TEST(Loop, ArrayFormAndParamsAreAccepted) {
    Sandbox box;
    // The array gives the members by position: version, id, method, params. A version of "1.0" is
    // accepted too, and the answer still says "2.0".
    RunResult r = box.run(R"(["1.0","x","shutdown",{"anything":[1,2]}])");
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{\"shutting_down\":true}}\n");
}

TEST(Loop, ClosedStdinIsEndOfInput) {
    Sandbox box;
    RunResult r = box.run("", Stdout::File, /*close_stdin=*/true);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Loop, VanishedReaderEndsWithStatusOneAndWorkerError) {
    Sandbox box;
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. Status
    // 1 and the logged error (32 is EPIPE) need the write to fail instead. Two requests but one
    // event: the first failed write ends the loop.
    RunResult r = box.run(request("1", "nope") + request("2", "nope"), Stdout::ClosedByReader);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(log_events(r.err),
              (std::vector<std::string>{"ERROR kestrine_core: Worker error: Broken pipe (os error 32)"}));
}

TEST(Loop, DefaultFilterShowsErrorsOnly) {
    Sandbox box;
    // KESTRINE_LOG is not set here, so the info events of the first request stay hidden. The lone
    // \xC3 begins a two-byte character that is not completed.
    RunResult r = box.run(request("1", "nope") + "\xC3\n");
    EXPECT_EQ(log_events(r.err), (std::vector<std::string>{
                                     "ERROR kestrine_core: Failed to read line from stdin line=1 error=stream did "
                                     "not contain valid UTF-8"}));
}

TEST(Loop, BadFilterPieceIsReportedAndTheRestApplies) {
    Sandbox box;
    box.set_env("KESTRINE_LOG", "loud,info");
    RunResult r = box.run("");
    const auto events = log_events(r.err);
    ASSERT_EQ(events.size(), 3u);
    // The complaint about the filter comes without a timestamp, hence the marker. Only its
    // beginning is compared; `rfind` with position 0 is a prefix test.
    EXPECT_EQ(events[0].rfind("<unstamped> ignoring `loud`: ", 0), 0u) << events[0];
    EXPECT_EQ(events[1], " INFO kestrine_core: Kestrine Core started, listening on stdin...");
}

TEST(Loop, ColourIsOnUnlessNoColorIsNonEmpty) {
    // An empty value counts as not set, "0" switches colour off like other text would, and a value
    // that is not valid UTF-8 leaves colour on.
    for (const auto& [value, expect_colour] : std::vector<std::pair<std::string, bool>>{{"", true}, {"0", false}, {"\xFF", true}}) {
        Sandbox box;
        box.set_env("NO_COLOR", value);
        RunResult r = box.run("\xC3\n");
        EXPECT_EQ(r.err.find("\x1b[") != std::string::npos, expect_colour) << "NO_COLOR=" << value;
        // Without this, the "0" case would also pass if nothing had been logged.
        EXPECT_NE(r.err.find("Failed to read line from stdin"), std::string::npos);
    }
}

TEST(Loop, LongLineIsAnswered) {
    Sandbox box;
    // 5 MiB on a single line, far more than a pipe holds at once, so the line has to be put
    // together from many reads.
    const std::string big(5 * 1024 * 1024, 'x');
    RunResult r = box.run(R"({"jsonrpc":"2.0","id":"big","method":"nope","params":{"blob":")" + big + "\"}}");
    EXPECT_EQ(r.lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":"big","error":{"code":-32601,"message":"Method not found: nope"}})"}));
}

}  // namespace
}  // namespace kestrine::testing
