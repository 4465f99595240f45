// Splitting the input into lines: however the stream arrives, the answers
// are the same, and the UTF-8 check sees every byte of a line and nothing
// past it.
#include "protocol/messages.h"
#include "service/event_loop.h"
#include "service/streams.h"

#include "service/methods.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace kestrine::service {
namespace {

std::string request_line(const std::string& id, const std::string& method) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + "\"}";
}

std::string not_found(const std::string& id, const std::string& method) {
    std::string answer;
    protocol::append_method_not_found(answer, id, method);
    return answer + "\n";
}

TEST(LineSplitting, AnyChunkingGivesTheSameAnswers) {
    // Line lengths cross the sixteen-byte blocks the reader scans; each
    // length comes with a valid non-ASCII method (answered) and one with a
    // stray byte (not answered), the stray byte last, where only the final
    // short block holds it. Trimmed white space around a line and a last
    // line without a line feed end the input. Over 64 KiB in all, so that
    // the reader's buffer is reused and holds old bytes past the input.
    std::string input, expected;
    for (std::size_t pad = 0; input.size() < 150 * 1024; pad = (pad + 1) % 40) {
        const std::string id = std::to_string(pad);
        const std::string method = std::string(pad, 'm') + "\xC3\xA9";
        input += request_line(id, method) + "\n";
        expected += not_found(id, method);
        input += request_line("x" + id, std::string(pad, 'm') + "\xFF") + "\n";
    }
    input += " \t" + request_line("spaced", "n") + "\xC2\xA0 \r\n";
    expected += not_found("spaced", "n");
    input += request_line("last", "n\xC3\xA9");
    expected += not_found("last", "n\xC3\xA9");

    const Context context{"/nonexistent"};
    for (const std::size_t chunk : {1, 3, 16, 17, 100, 65536}) {
        StringInput in(input, chunk);
        StringOutput out;
        EXPECT_FALSE(run_event_loop(context, in, out));
        EXPECT_EQ(out.text(), expected) << "chunk " << chunk;
    }
}

TEST(FdOutput, ANonBlockingOutputThatIsFullIsWaitedFor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    // Several times what the pipe holds, in one answer.
    const std::string answer(fcntl(fds[1], F_GETPIPE_SZ) * 4, 'a');
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            received.append(buf, static_cast<std::size_t>(n));
            usleep(200);
        }
    });
    FdOutput out(fds[1]);
    EXPECT_EQ(out.write(answer), 0);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received.size(), answer.size());
}

TEST(FdOutput, AReaderThatIsGoneIsAnError) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    FdOutput out(fds[1]);
    EXPECT_EQ(out.write("answer\n"), EPIPE);
    close(fds[1]);
}

TEST(MethodTable, EveryEntryIsAMethodAndAnEmptyNameIsNone) {
    // A slot without a name would match the method "" and call nothing.
    for (const Method& m : method_table()) {
        EXPECT_FALSE(m.name.empty());
        EXPECT_NE(m.handler, nullptr) << m.name;
    }
    EXPECT_EQ(find_method(""), nullptr);
    EXPECT_NE(find_method("outdated"), nullptr);
    EXPECT_NE(find_method("rollbackTarget"), nullptr);
}

}  // namespace
}  // namespace kestrine::service
