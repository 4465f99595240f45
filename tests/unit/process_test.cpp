#include "lib/process.h"

#include <gtest/gtest.h>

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

TEST(RunProcess, MegabytesOnBothPipesDoNotDeadlock) {
    const auto r = run_process("sh", {"-c", "head -c 8000000 /dev/zero >&2; head -c 3000000 /dev/zero"}, std::nullopt);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.err.size(), 8000000u);
    EXPECT_EQ(r.out.size(), 3000000u);
}

TEST(RunProcess, ChildGetsDefaultSigpipe) {
    // With SIGPIPE ignored in the child, `yes` would loop on EPIPE forever.
    const auto r = run_process("sh", {"-c", "yes | head -c 1 >/dev/null; echo done"}, std::nullopt);
    EXPECT_EQ(r.out, "done\n");
}

}  // namespace
}  // namespace kestrine
