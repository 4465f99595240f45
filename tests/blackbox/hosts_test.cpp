// Life on a host: two services on one install root, a service killed while
// its package manager runs, and stopping by signal.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <sys/stat.h>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;

/// A fake package manager that notes when each run starts and ends (in
/// nanoseconds) in `times` and takes `seconds` in between.
std::string timed_bun(const fs::path& times, const std::string& seconds) {
    const std::string file = "'" + times.string() + "'";
    return "echo \"start $(date +%s%N) $2\" >> " + file + "\nsleep " + seconds + "\necho \"end $(date +%s%N) $2\" >> " + file;
}

struct Run {
    long long start = 0, end = 0;
    std::string package;
};

/// The runs noted by timed_bun, in the order they started.
std::vector<Run> runs_in(const std::string& text) {
    std::map<std::string, Run> by_package;
    std::istringstream in(text);
    std::string what, package;
    long long at = 0;
    while (in >> what >> at >> package) {
        Run& run = by_package[package];
        run.package = package;
        (what == "start" ? run.start : run.end) = at;
    }
    std::vector<Run> runs;
    for (auto& [name, run] : by_package) runs.push_back(run);
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
    return runs;
}

std::string install(const std::string& id, const std::string& name) {
    return request(id, "install", R"({"packageName":")" + name + "\"}");
}

/// The answer line to install(id, name) in a root the fake package manager
/// leaves as it was: a success when `kind` is null, else a failure of that kind.
std::string install_answer(const std::string& id, const std::string& name, const std::string& message,
                           const nlohmann::json& kind) {
    const nlohmann::json result = {{"changed", false},          {"error_kind", kind},
                                   {"installed_version", nullptr}, {"message", message},
                                   {"packageName", name},          {"previous_version", nullptr},
                                   {"success", kind.is_null()},    {"version", "latest"}};
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":)" + result.dump() + "}\n";
}

/// Shell text that waits (up to 10 s) until `file` holds `text`.
std::string wait_for(const fs::path& file, const std::string& text) {
    return "for i in $(seq 200); do grep -q '" + text + "' '" + file.string() + "' 2>/dev/null && break; sleep 0.05; done\n";
}

TEST(Hosts, TwoServicesNeverRunThePackageManagerAtOnce) {
    Sandbox box;
    box.add_fake("bun", timed_bun(box.base() / "times", "0.3"));
    std::ofstream(box.base() / "other.in") << install("a1", "@tavrin/a1") << install("a2", "@tavrin/a2")
                                           << request("a3", "rollback", R"({"packageName":"@tavrin/a1"})");
    RunOptions options;
    // The other service runs in the background for the whole run.
    options.prelude = "( \"$2\" < '" + (box.base() / "other.in").string() + "' > '" + (box.base() / "other.out").string() +
                      "' 2>&1; echo $? > '" + (box.base() / "other.status").string() + "' ) &";
    options.epilogue = "for i in $(seq 200); do [ -f '" + (box.base() / "other.status").string() +
                       "' ] && break; sleep 0.05; done";
    RunResult r = box.run(install("b1", "@tavrin/b1") + install("b2", "@tavrin/b2") +
                              request("b3", "update", R"({"packageName":"@tavrin/b3"})"),
                          options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.lines().size(), 3u);
    EXPECT_EQ(read_file(box.base() / "other.status"), "0\n");

    const auto runs = runs_in(read_file(box.base() / "times"));
    // Five runs; the rollback finds nothing installed and runs nothing.
    ASSERT_EQ(runs.size(), 5u) << read_file(box.base() / "times");
    for (std::size_t k = 1; k < runs.size(); ++k) {
        EXPECT_GE(runs[k].start, runs[k - 1].end) << runs[k].package << " started before " << runs[k - 1].package << " ended";
    }
}

TEST(Hosts, AServiceKilledMidInstallHasItsOrphanedRunEndedAndItsChangeUndone) {
    Sandbox box;
    const fs::path times = box.base() / "times";
    // The first run would go on for half a minute, holding the lock.
    box.add_fake("bun", timed_bun(times, "$([ \"$2\" = @tavrin/first ] && echo 30 || echo 0.1)"));
    box.write_file("package.json", R"({"dependencies":{"@tavrin/agent":"1.0.0"}})");
    std::ofstream(box.base() / "killed.in") << install("1", "@tavrin/first");
    RunOptions options;
    // A service starts an install and is killed while its package manager
    // runs; then the service under test installs another package.
    options.prelude = "\"$2\" < '" + (box.base() / "killed.in").string() + "' > /dev/null 2>&1 &\npid=$!\n" +
                      wait_for(times, "start") + "kill -9 $pid\nwait $pid\necho $pid > '" + (box.base() / "killed.pid").string() + "'\n";
    box.set_env("KESTRINE_LOG", "warn");
    const auto started = std::chrono::steady_clock::now();
    RunResult r = box.run(install("2", "@tavrin/second"), options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "waited for the orphan";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.lines().size(), 1u) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.lines()[0])["result"]["success"], true);

    const auto runs = runs_in(read_file(times));
    ASSERT_EQ(runs.size(), 2u) << read_file(times);
    EXPECT_EQ(runs[0].package, "@tavrin/first");
    EXPECT_EQ(runs[0].end, 0) << "the orphaned package manager was ended, not waited for";
    // Named: the orphaned package manager and what it runs, not the dead
    // service.
    std::string killed = read_file(box.base() / "killed.pid");
    killed.pop_back();
    const std::string ending = "WARN kestrine_core: Ending what is left of an interrupted change's run: pid ";
    const std::size_t at = r.err.find(ending);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string named = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(named.find("(bun)"), std::string::npos) << named;
    EXPECT_EQ(named.find("pid " + killed + " "), std::string::npos) << named;
    EXPECT_NE(r.err.find("WARN kestrine_core: Recovered an interrupted change: install of @tavrin/first latest undone"),
              std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(box.root() / ".kestrine/change"));
}

/// Shell text that starts the service on a FIFO held open by the shell (so
/// it waits for input), as $pid, after which `then` runs.
std::string service_on_fifo(const Sandbox& box, const std::string& then, const std::string& err_to = "") {
    const std::string fifo = "'" + (box.base() / "in.fifo").string() + "'";
    const std::string err = err_to.empty() ? "'" + (box.base() / "svc.err").string() + "'" : err_to;
    return "mkfifo " + fifo + "\n\"$2\" < " + fifo + " > '" + (box.base() / "svc.out").string() + "' 2> " + err +
           " &\npid=$!\nexec 3> " + fifo + "\n" + then + "\nwait $pid\necho $? > '" + (box.base() / "svc.status").string() +
           "'\nexec 3>&-\n";
}

TEST(Hosts, AStopSignalWhileIdleEndsTheServiceCleanly) {
    for (const std::string signal : {"TERM", "INT", "HUP"}) {
        Sandbox box;
        box.set_env("KESTRINE_LOG", "warn");
        RunOptions options;
        options.prelude = service_on_fifo(box, "printf '%s' '" + request("1", "list") + "' >&3\n" +
                                                   wait_for(box.base() / "svc.out", "result") + "kill -" + signal + " $pid");
        box.run("", options);
        EXPECT_EQ(read_file(box.base() / "svc.status"), "0\n") << signal;
        EXPECT_EQ(read_file(box.base() / "svc.out"), "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":[]}\n") << signal;
        EXPECT_NE(read_file(box.base() / "svc.err").find("WARN kestrine_core: Stopping on signal signal=SIG" + signal),
                  std::string::npos)
            << read_file(box.base() / "svc.err");
    }
}

TEST(Hosts, AStopSignalDuringAnInstallLetsItFinishAndAnswer) {
    Sandbox box;
    const fs::path times = box.base() / "times";
    box.add_fake("bun", timed_bun(times, "0.8"));
    box.set_env("KESTRINE_LOG", "warn");
    RunOptions options;
    const std::string line = install("1", "@tavrin/agent");
    options.prelude = service_on_fifo(box, "printf '%s' '" + line + "' >&3\n" + wait_for(times, "start") +
                                               "kill -TERM $pid\nprintf '%s' '" + request("2", "list") + "' >&3");
    box.run("", options);
    EXPECT_EQ(read_file(box.base() / "svc.status"), "0\n");
    const std::string out = read_file(box.base() / "svc.out");
    // The fake bun writes nothing in the root: a success that changed nothing.
    EXPECT_EQ(out, install_answer("1", "@tavrin/agent", "Installed @tavrin/agent@latest", nullptr))
        << "the install is answered, the next request is not read";
    const auto runs = runs_in(read_file(times));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].end, 0) << "the package manager ran to its end";
    EXPECT_NE(read_file(box.base() / "svc.err").find("Stopping on signal signal=SIGTERM"), std::string::npos);
}

TEST(Hosts, ASecondStopSignalEndsThePackageManagerAndWhatItStarted) {
    Sandbox box;
    const fs::path times = box.base() / "times";
    // bun waits for a process of its own, as it does for lifecycle scripts.
    box.add_fake("bun", "echo \"start $(date +%s%N) $2\" >> '" + times.string() +
                            "'\necho 'installing...' >&2\nsleep 37.4 &\nwait");
    RunOptions options;
    options.prelude = service_on_fifo(box, "printf '%s' '" + install("1", "@tavrin/agent") + "' >&3\n" +
                                               wait_for(times, "start") + "kill -TERM $pid\nsleep 0.2\nkill -INT $pid");
    box.run("", options);
    EXPECT_EQ(read_file(box.base() / "svc.status"), "0\n");
    // Ended by the service itself, on the second signal.
    EXPECT_EQ(read_file(box.base() / "svc.out"),
              install_answer("1", "@tavrin/agent",
                             "bun add failed: bun add was killed by signal 15 (SIGTERM)\ninstalling...\n", "stopped"));
}

TEST(Hosts, NoStopHangsWhateverBecomesOfTheLog) {
    struct Case {
        const char* what;
        std::string err_to;   ///< where the service's standard error goes ("": a file)
        std::string prelude;  ///< run before the service starts
        std::string reader;   ///< run once the service runs (ends the log's reader)
    };
    const std::string err_fifo = "\"$HOME/err.fifo\"";
    const std::vector<Case> cases = {
        {"log to a file", "", "", ""},
        {"log to a full disk", "/dev/full", "", ""},
        {"log to a pipe whose reader is gone", err_fifo,
         "mkfifo " + err_fifo + "\nsleep 600 < " + err_fifo + " &\nreader=$!\n", "kill $reader\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const fs::path times = box.base() / "times";
        // Busy past the stop signal, then more on standard error than a pipe
        // holds.
        box.add_fake("bun", "echo \"start $(date +%s%N) $2\" >> '" + times.string() +
                                "'\nsleep 1\nhead -c 200000 /dev/zero | tr '\\0' x >&2\nexit 0");
        box.set_env("KESTRINE_LOG", "warn");
        RunOptions options;
        options.prelude = c.prelude + service_on_fifo(box,
                                                      "printf '%s' '" + install("1", "@tavrin/agent") + "' >&3\n" +
                                                          wait_for(times, "start") + c.reader + "kill -TERM $pid",
                                                      c.err_to);
        box.run("", options);
        EXPECT_EQ(read_file(box.base() / "svc.status"), "0\n");
        EXPECT_EQ(read_file(box.base() / "svc.out"),
                  install_answer("1", "@tavrin/agent", "Installed @tavrin/agent@latest", nullptr));
    }
}

TEST(Hosts, AChildThatIgnoresTheStopIsKilledAfterTheGrace) {
    Sandbox box;
    const fs::path times = box.base() / "times";
    // SIGTERM ignored by bun and by what it starts.
    box.add_fake("bun", "trap '' TERM\necho \"start $(date +%s%N) $2\" >> '" + times.string() +
                            "'\necho 'installing...' >&2\nsleep 60\necho \"end $(date +%s%N) $2\" >> '" + times.string() + "'");
    box.set_env("KESTRINE_LOG", "warn");
    RunOptions options;
    options.prelude = service_on_fifo(box, "printf '%s' '" + install("1", "@tavrin/agent") + "' >&3\n" +
                                               wait_for(times, "start") + "kill -TERM $pid\nsleep 0.2\nkill -TERM $pid");
    box.run("", options);
    EXPECT_EQ(read_file(box.base() / "svc.status"), "0\n");
    // The service's own kill after the grace, not one from outside.
    EXPECT_EQ(read_file(box.base() / "svc.out"),
              install_answer("1", "@tavrin/agent",
                             "bun add failed: bun add was killed by signal 9 (SIGKILL)\ninstalling...\n", "stopped"));
    EXPECT_EQ(runs_in(read_file(times)).at(0).end, 0) << "killed, not run to its end";
    EXPECT_NE(read_file(box.base() / "svc.err").find("Ending the child on a second stop signal"), std::string::npos);
}

/// Shell text that starts another service whose install of @tavrin/a runs
/// the fake package manager for `seconds` (noted in `times`), and returns
/// once that run holds the install-root lock.
std::string another_service_holding_the_lock(Sandbox& box, const fs::path& times, const std::string& seconds) {
    box.add_fake("bun", timed_bun(times, seconds));
    std::ofstream(box.base() / "other.in") << install("a", "@tavrin/a");
    return "\"$2\" < '" + (box.base() / "other.in").string() + "' > /dev/null 2>&1 &\n" + wait_for(times, "start");
}

TEST(Hosts, AStopSignalEndsAWaitForTheLock) {
    Sandbox box;
    const fs::path times = box.base() / "times";
    box.set_env("KESTRINE_LOG", "warn");
    RunOptions options;
    // Another service holds the lock for its slow run; this one waits, and
    // is told to stop while it waits.
    options.prelude = another_service_holding_the_lock(box, times, "3") +
                      service_on_fifo(box, "printf '%s' '" + install("b", "@tavrin/b") + "' >&3\n" +
                                               wait_for(box.base() / "svc.err", "Waiting for another") + "kill -TERM $pid") +
                      "wait";
    box.run("", options);
    EXPECT_EQ(read_file(box.base() / "svc.status"), "0\n");
    EXPECT_EQ(read_file(box.base() / "svc.out"),
              install_answer("b", "@tavrin/b",
                             "Failed to run bun add: stopped while waiting for another package-manager run", "locked"));
    const auto runs = runs_in(read_file(times));
    ASSERT_EQ(runs.size(), 1u) << "the waiting service ran nothing";
}

TEST(Hosts, AChangeWithALockTimeoutGivesUpWaitingAndRunsNothing) {
    Sandbox box;
    const fs::path times = box.base() / "times";
    box.set_env("KESTRINE_LOG", "warn");
    RunOptions options;
    // Another service holds the lock for its slow run; this change waits
    // half a second for it, then answers on its own.
    options.prelude = another_service_holding_the_lock(box, times, "2");
    options.epilogue = wait_for(times, "end");
    const RunResult r = box.run(request("b", "install", R"({"packageName":"@tavrin/b","lockTimeout":0.5})") + "\n", options);
    EXPECT_EQ(r.out, install_answer("b", "@tavrin/b",
                                    "Failed to run bun add: gave up waiting for another package-manager run after 0.5 s",
                                    "locked"));
    EXPECT_EQ(runs_in(read_file(times)).size(), 1u) << "the change that gave up ran nothing";
}

/// Shell text that prints the processes whose command line holds `text`
/// (which must not hold "[").
std::string processes_running(const std::string& text) {
    const std::string pattern = "[" + text.substr(0, 1) + "]" + text.substr(1);  // not the grep itself
    return "for p in /proc/[0-9]*; do tr '\\0' ' ' 2>/dev/null < $p/cmdline | grep -q -- '" + pattern +
           "' && echo $p; done 2>/dev/null";
}

TEST(Hosts, NothingAChildLeavesRunningHoldsTheService) {
    // A package manager whose lifecycle script leaves a process behind that
    // keeps its output and the lock open: in its process group, or gone from
    // it (and its session) with setsid.
    for (const std::string leftover : {"sleep 37.5", "setsid sleep 37.8"}) {
        SCOPED_TRACE(leftover);
        Sandbox box;
        box.add_fake("bun", leftover + " &\nexit 0");
        box.set_env("KESTRINE_LOG", "warn");
        RunOptions options;
        options.epilogue = processes_running(leftover.substr(leftover.find("sleep")));
        RunResult r = box.run(install("1", "@tavrin/a") + install("2", "@tavrin/b"), options);
        EXPECT_EQ(r.lines().size(), 2u) << r.err;
        EXPECT_EQ(r.epilogue, "") << "nothing is left running";
        EXPECT_NE(r.err.find("WARN kestrine_core: Ending what the child left running pid="), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("program=bun processes=1"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Waiting for another package-manager run"), std::string::npos) << "the leftover kept the lock";
    }
}

TEST(Hosts, OtherUsersCannotHoldTheLockAndNothingInheritedReachesChildren) {
    Sandbox box;
    box.add_fake("bun", "ls -l /proc/$$/fd | grep -q /etc/hostname && echo leaked >> '" + (box.base() / "leaks").string() + "'\nexit 0");
    box.set_env("KESTRINE_LOG", "warn");
    ASSERT_EQ(box.run(install("1", "@tavrin/a")).lines().size(), 1u);  // makes the lock file
    struct stat st;
    ASSERT_EQ(lstat((box.root() / ".kestrine-lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    RunOptions options;
    // An unprivileged user holds every lock it can take in the install root
    // before the service starts, and the service inherits a descriptor.
    options.prelude = "for f in /opt/kestrine /opt/kestrine/* /opt/kestrine/.[!.]*; do\n"
                      "  /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups flock -n \"$f\" sleep 37.6 "
                      ">/dev/null 2>&1 &\ndone\nsleep 0.5\nexec 7</etc/hostname";
    options.epilogue = "pkill -f 'sleep 37.6'; true";
    RunResult r = box.run(install("2", "@tavrin/b") + request("3", "update", R"({"packageName":"@tavrin/a"})"), options);
    ASSERT_EQ(r.lines().size(), 2u) << r.err;
    EXPECT_NE(r.lines()[0].find(R"("success":true)"), std::string::npos) << r.lines()[0];
    EXPECT_EQ(r.err.find("Waiting for another package-manager run"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(box.base() / "leaks"), "");
}

TEST(Hosts, TheLockHoldsWhenItsPathIsRemovedOrMovedAside) {
    // Removed while held: neither rm nor rmdir takes the lock away, so a
    // second service still waits.
    {
        Sandbox box;
        const fs::path times = box.base() / "times";
        box.add_fake("bun", timed_bun(times, "1.5"));
        std::ofstream(box.base() / "first.in") << install("a", "@tavrin/a");
        RunOptions options;
        options.prelude = "\"$2\" < '" + (box.base() / "first.in").string() + "' > /dev/null 2>&1 &\n" + wait_for(times, "start") +
                          "rm -f /opt/kestrine/.kestrine-lock; rmdir /opt/kestrine/.kestrine-lock; true";
        box.run(install("b", "@tavrin/b"), options);
        const auto runs = runs_in(read_file(times));
        ASSERT_EQ(runs.size(), 2u) << read_file(times);
        EXPECT_GT(runs[1].start, runs[0].end) << "the runs overlapped";
    }
    // Moved aside while a service waits on it: once it is let go, the
    // waiting service takes the lock the path names now, and waits for
    // whoever holds that.
    {
        Sandbox box;
        const fs::path times = box.base() / "times";
        box.add_fake("bun", timed_bun(times, "0"));
        const std::string file = "'" + times.string() + "'";
        RunOptions options;
        options.prelude =
            "mkdir -m 0700 /opt/kestrine/.kestrine-lock\n"
            "flock /opt/kestrine/.kestrine-lock sleep 1 &\nsleep 0.3\n"
            "( sleep 0.3; mv /opt/kestrine/.kestrine-lock /opt/kestrine/old-lock; mkdir -m 0700 /opt/kestrine/.kestrine-lock;\n"
            "  flock /opt/kestrine/.kestrine-lock sh -c 'sleep 1.5; echo \"end $(date +%s%N) holder\" >> " + file + "' ) &\n";
        box.run(install("b", "@tavrin/b"), options);
        const auto runs = runs_in(read_file(times));
        ASSERT_EQ(runs.size(), 2u) << read_file(times);
        const auto& holder = runs[0].package == "holder" ? runs[0] : runs[1];
        const auto& service = runs[0].package == "holder" ? runs[1] : runs[0];
        EXPECT_GT(service.start, holder.end) << "the service ran while the new lock was held";
    }
}

TEST(Hosts, ALockPathThatIsNotTheServicesOwnDirectoryIsRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"symbolic link to a directory", "mkdir /opt/lockdir && ln -s /opt/lockdir /opt/kestrine/.kestrine-lock"},
        {"FIFO", "mkfifo /opt/kestrine/.kestrine-lock"},
        {"regular file", "touch /opt/kestrine/.kestrine-lock"},
        {"another user's directory", "mkdir /opt/kestrine/.kestrine-lock && chown 65534 /opt/kestrine/.kestrine-lock"},
    };
    for (const auto& [what, make] : cases) {
        Sandbox box;
        box.add_fake("bun", "exit 0");
        box.write_file("package.json", "{}");
        RunOptions options;
        options.prelude = make;
        RunResult r = box.run(install("1", "@tavrin/a"), options);
        ASSERT_EQ(r.lines().size(), 1u) << what;
        const auto result = nlohmann::json::parse(r.lines()[0])["result"];
        EXPECT_EQ(result["message"],
                  "Failed to run bun add: the install-root lock /opt/kestrine/.kestrine-lock is not a directory of the "
                  "service's user")
            << what;
        EXPECT_EQ(result["error_kind"], "failed") << what;
        EXPECT_TRUE(box.calls().empty()) << what;
    }
}

}  // namespace
}  // namespace kestrine::testing
