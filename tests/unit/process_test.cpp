#include "os/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrine {
namespace {

using Kind = ProcessOutcome::Kind;

TEST(RunProcess, CapturesBothStreamsAndStatus) {
    const auto r = run_process("sh", {"-c", "printf out; printf err >&2; exit 3"}, std::nullopt);
    EXPECT_EQ(r.kind, Kind::Exited);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.succeeded());
}

TEST(RunProcess, StdinIsEmptyAndWorkingDirectoryIsApplied) {
    const auto r = run_process("sh", {"-c", "cat; pwd"}, std::string("/tmp"));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "/tmp\n");
}

TEST(RunProcess, FailuresToStartCarryTheOsErrorText) {
    EXPECT_EQ(run_process("kestrine-no-such-program", {}, std::nullopt).error, "No such file or directory (os error 2)");
    const auto missing_dir = run_process("true", {}, std::string("/nonexistent/dir"));
    EXPECT_EQ(missing_dir.kind, Kind::NotStarted);
    EXPECT_EQ(missing_dir.error, "No such file or directory (os error 2)");
    const auto nul = run_process("true", {std::string("a\0b", 3)}, std::nullopt);
    EXPECT_EQ(nul.kind, Kind::NotStarted);
    EXPECT_EQ(nul.error, "nul byte found in provided data");
}

TEST(RunProcess, KilledBySignal) {
    const auto r = run_process("sh", {"-c", "printf partial >&2; kill -9 $$"}, std::nullopt);
    EXPECT_EQ(r.kind, Kind::Signaled);
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, "partial");
}

TEST(RunProcess, ARunThatOutlastsItsTimeLimitIsEndedWithWhatItStarted) {
    // The child ignores nothing: SIGTERM ends it and the sleep it started.
    const auto r = run_process("sh", {"-c", "printf waiting >&2; sleep 30 & wait"}, std::nullopt, -1, kChildOutputLimit,
                               nullptr, std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.kind, Kind::Signaled);
    EXPECT_EQ(r.code, SIGTERM);
    EXPECT_EQ(r.err, "waiting");
    const auto in_time = run_process("sh", {"-c", "exit 0"}, std::nullopt, -1, kChildOutputLimit, nullptr,
                                     std::chrono::milliseconds(5000));
    EXPECT_TRUE(in_time.succeeded());
    EXPECT_FALSE(in_time.timed_out);
}

TEST(RunProcess, MegabytesOnBothPipesDoNotDeadlockAndAreKeptBounded) {
    const auto r = run_process(
        "sh", {"-c", "head -c 8000000 /dev/zero >&2; echo 'error: the end' >&2; head -c 3000000 /dev/zero"}, std::nullopt);
    EXPECT_TRUE(r.succeeded());
    const std::string marker = "\n[... " + std::to_string(8000015 - kChildOutputLimit) + " bytes left out ...]\n";
    EXPECT_EQ(r.err.size(), kChildOutputLimit + marker.size());
    EXPECT_EQ(r.err.substr(kChildOutputHead, marker.size()), marker);
    EXPECT_TRUE(r.err.ends_with(std::string(100, '\0') + "error: the end\n"));
    const std::string out_marker = "\n[... " + std::to_string(3000000 - kChildOutputLimit) + " bytes left out ...]\n";
    EXPECT_EQ(r.out.size(), kChildOutputLimit + out_marker.size());
}

TEST(RunProcess, EndsWhatTheRunLeavesButNotTheCallersOtherChildren) {
    // A child of the caller's from before the run (a server it started).
    const pid_t earlier = fork();
    if (earlier == 0) {
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    adopt_orphans();
    // The run leaves one process in its group and one that left it.
    const auto run = run_process("sh", {"-c", "sleep 31 & setsid sleep 32 & exit 0"}, std::nullopt);
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(waitpid(earlier, nullptr, WNOHANG), 0) << "the earlier child was ended";
    EXPECT_EQ(system("pgrep -f '^sleep 3[12]$' > /dev/null"), 256) << "the run left something running";
    kill(earlier, SIGKILL);
    waitpid(earlier, nullptr, 0);
}

TEST(RunProcess, EndsWhatForksOnOrIsHandedOverWhileTheRunIsEnded) {
    adopt_orphans();
    const struct {
        const char* what;
        const char* script;
        const char* left;  // what must not be running afterwards (pgrep -f)
    } cases[] = {
        // The helper ignores SIGTERM, so its child, in a session of its own,
        // is handed to the service only when SIGKILL ends the helper.
        {"a helper ignoring SIGTERM whose child left for a session of its own",
         "(trap '' TERM; setsid sleep 41.5 & sleep 40.5) & exit 0", "^sleep 4[01][.]5$"},
        {"a chain that forks and exits every 20 ms", "export C='sleep 0.02; sh -c \"$C\" & exit 0 # chain-mark'; sh -c \"$C\" & exit 0",
         "chain-mar[k]"},
    };
    for (const auto& c : cases) {
        const auto run = run_process("sh", {"-c", c.script}, std::nullopt);
        EXPECT_TRUE(run.succeeded()) << c.what;
        const std::string left = std::string("pgrep -f '") + c.left + "' > /dev/null";
        EXPECT_EQ(system(left.c_str()), 256) << c.what << ": the run left something running";
        system((std::string("pkill -9 -f '") + c.left + "'").c_str());
    }
}

TEST(BoundedCapture, KeepsTheHeadAndTheTailWhateverTheChunks) {
    // limit 10, head 4: the first 4 bytes and the last 6.
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t length : {0u, 3u, 4u, 9u, 10u, 11u, 16u, 26u}) {
        for (std::size_t chunk : {1u, 2u, 5u, 7u, 26u}) {
            BoundedCapture capture(10, 4);
            const std::string input = text.substr(0, length);
            for (std::size_t at = 0; at < input.size(); at += chunk) capture.append(input.data() + at, std::min(chunk, input.size() - at));
            const std::string expected =
                length <= 10 ? input
                             : input.substr(0, 4) + "\n[... " + std::to_string(length - 10) + " bytes left out ...]\n" +
                                   input.substr(length - 6);
            EXPECT_EQ(capture.take(), expected) << length << " in chunks of " << chunk;
        }
    }
}

TEST(RunProcess, ChildGetsDefaultSigpipe) {
    // With SIGPIPE ignored in the child, `yes` would loop on EPIPE forever.
    const auto r = run_process("sh", {"-c", "yes | head -c 1 >/dev/null; echo done"}, std::nullopt);
    EXPECT_EQ(r.out, "done\n");
}

}  // namespace
}  // namespace kestrine
