#include "os/process.h"
#include "os/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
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

ChildCommand shell(const std::string& script, std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(20)) {
    return {"sh", {"-c", script}, std::nullopt, -1, kChildOutputLimit, nullptr, limit};
}

TEST(RunProcesses, RunTogetherAndAnswerInTheOrderAsked) {
    // The first waits on a FIFO that only the second writes: run one after
    // another, the first would run out of time instead.
    char dir[] = "/tmp/kestrine-batch-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto outcomes = run_processes({shell("read line < " + fifo + "; echo \"first got $line\""),
                                         shell("echo hello > " + fifo + "; echo second; echo warning >&2; exit 3"),
                                         shell("printf third"), ChildCommand{"kestrine-no-such-program", {}, std::nullopt},
                                         shell("exit 0")},
                                        3);
    unlink(fifo.c_str());
    rmdir(dir);
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_TRUE(outcomes[0].succeeded());
    EXPECT_FALSE(outcomes[0].timed_out);
    EXPECT_EQ(outcomes[0].out, "first got hello\n");
    EXPECT_EQ(outcomes[1].kind, Kind::Exited);
    EXPECT_EQ(outcomes[1].code, 3);
    EXPECT_EQ(outcomes[1].out, "second\n");
    EXPECT_EQ(outcomes[1].err, "warning\n");
    EXPECT_EQ(outcomes[2].out, "third");
    EXPECT_EQ(outcomes[3].kind, Kind::NotStarted);
    EXPECT_EQ(outcomes[3].error, "No such file or directory (os error 2)");
    EXPECT_FALSE(outcomes[3].stopped);
    EXPECT_TRUE(outcomes[4].succeeded());
}

TEST(RunProcesses, OneRunningOutOfTimeLeavesTheOthersTheirOwnAnswers) {
    const auto outcomes = run_processes({shell("printf slow >&2; sleep 36.25 & wait", std::chrono::milliseconds(300)),
                                         shell("sleep 0.5; printf a"), shell("printf b"), shell("printf c; exit 1")},
                                        4);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_TRUE(outcomes[0].timed_out);
    EXPECT_EQ(outcomes[0].kind, Kind::Signaled);
    EXPECT_EQ(outcomes[0].code, SIGTERM);
    EXPECT_EQ(outcomes[0].err, "slow");
    for (std::size_t k = 1; k < 4; ++k) {
        EXPECT_FALSE(outcomes[k].timed_out) << k;
        EXPECT_EQ(outcomes[k].kind, Kind::Exited) << k;
        EXPECT_EQ(outcomes[k].out, std::string(1, static_cast<char>('a' + k - 1))) << k;
    }
    EXPECT_EQ(outcomes[3].code, 1);
    EXPECT_EQ(system("pgrep -f '^sleep 36[.]25$' > /dev/null"), 256) << "the run that ran out of time left its sleep";
}

TEST(RunProcesses, EndingOneRunsLeftoversSparesTheOtherRuns) {
    adopt_orphans();
    char dir[] = "/tmp/kestrine-batch-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string ready = std::string(dir) + "/ready", ended = std::string(dir) + "/ended";
    // The first leaves a process in its group that notes (with shell
    // builtins alone: what starts while a run is ended is ended too) when
    // it is ended; the second runs until then, so the first's leftovers are
    // ended while the second still runs. The third leaves an orphan in a
    // session of its own, ended once the last run is over.
    const auto outcomes = run_processes(
        {shell("sh -c 'trap \"echo > " + ended + "; exit 0\" TERM; echo > " + ready + "; sleep 33 & wait' & "
               "while [ ! -e " + ready + " ]; do sleep 0.01; done; exit 0"),
         shell("while [ ! -e " + ended + " ]; do sleep 0.05; done; echo spared"), shell("setsid sleep 34 & exit 0")},
        3);
    unlink(ready.c_str());
    unlink(ended.c_str());
    rmdir(dir);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].succeeded());
    EXPECT_TRUE(outcomes[1].succeeded()) << "the second run was ended with the first's leftovers";
    EXPECT_EQ(outcomes[1].out, "spared\n");
    EXPECT_TRUE(outcomes[2].succeeded());
    EXPECT_EQ(system("pgrep -f '^sleep 3[34]$' > /dev/null"), 256) << "the runs left something running";
}

// Stop signals are counted for the whole process, so each case runs in a
// child of the test.
TEST(RunProcessesDeathTest, AStopStartsNothingNewAndASecondEndsEveryRun) {
    const struct {
        const char* what;
        int signals;
        const char* script;  // of the two that run
        Kind kind;
        int code;
    } cases[] = {
        {"one stop signal: the running ones finish", 1, "sleep 0.2; printf done", Kind::Exited, 0},
        {"a second one: the running ones are ended", 2, "printf started; sleep 35 & wait", Kind::Signaled, SIGTERM},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                install_stop_handlers();
                std::vector<ChildCommand> commands(3, shell(c.script));
                // The second start is the last before the signals.
                commands[1].on_started = [&](long) {
                    for (int k = 0; k < c.signals; ++k) raise(SIGTERM);
                };
                const auto outcomes = run_processes(commands, 2);
                bool ok = outcomes.size() == 3 && outcomes[2].kind == Kind::NotStarted && outcomes[2].stopped;
                for (int k = 0; k < 2; ++k) ok = ok && outcomes[k].kind == c.kind && outcomes[k].code == c.code;
                ok = ok && system("pgrep -f '^sleep 35$' > /dev/null") == 256;
                if (!ok) fprintf(stderr, "wrong outcomes\n");
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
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
