// Changes cut short, against the real package manager and a local registry
// on 127.0.0.1: a run that fails or is killed, a service killed in the
// middle of a change (and the run it leaves behind), a rollback with the
// registry gone, and a power loss. Whatever happens, the install root ends
// up either as it was or as the change made it, never in between, and the
// backup record says the version the last completed install replaced.
#include "../blackbox/harness.h"
#include "local_registry.h"
#include "real_root.h"
#include "os/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iomanip>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrine::testing {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;


std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

/// What a package's dist/index.js says at `version`.
std::string main_text(const std::string& name, const std::string& version) {
    return "module.exports = \"" + name + "@" + version + "\";\n";
}

std::string record_text(const std::string& name, const std::string& version) {
    return "{\n  \"package\": \"" + name + "\",\n  \"version\": \"" + version + "\"\n}";
}

/// A test package: its manifest members beyond name and version, the
/// dist-tag it is published under, and data files to make it large.
struct Package {
    std::string name;
    std::string version;
    json extra = json::object();
    std::string tag = "latest";
    int data_files = 0;
    std::size_t data_file_bytes = 0;
};

/// The local registry shared by every suite of this file, with a publisher
/// of the test packages.
class Registry : public LocalRegistry {
public:
    Registry() : LocalRegistry(kTools, "kestrine-crash-registry") {}

    bool login() {
        npmrc_ = LocalRegistry::login();
        return !npmrc_.empty();
    }

    bool publish(const Package& p) {
        const fs::path pkg = lay_out_package(p.name, p.version, p.extra, main_text(p.name, p.version));
        for (int k = 0; k < p.data_files; ++k) {
            std::string bytes;
            const std::string line = p.name + "@" + p.version + " data file " + std::to_string(k) + "\n";
            while (bytes.size() < p.data_file_bytes) bytes += line;
            bytes.resize(p.data_file_bytes);
            write(pkg / "dist/data" / ("part-" + std::to_string(k) + ".bin"), bytes);
        }
        return publish_dir(npmrc_, pkg, p.tag);
    }

private:
    fs::path npmrc_;
};

/// The packages every suite here uses. "latest" is the newest that
/// installs cleanly; the broken ones are published under another tag.
const std::vector<Package>& test_packages() {
    static const std::vector<Package> packages = {
        {"@tavrin/agent", "1.0.0"},
        {"@tavrin/agent", "2.1.0", {{"scripts", {{"postinstall", "exit 3"}}}}, "broken"},
        // Says that it started, then takes its time to fail.
        {"@tavrin/agent", "2.2.0", {{"scripts", {{"postinstall", "touch ../../../.postinstall-started; sleep 2; exit 3"}}}}, "broken"},
        {"@tavrin/agent", "2.0.0"},
        {"@tavrin/helper", "0.1.0"},
        {"@tavrin/helper", "0.2.0"},
        {"@tavrin/hook", "1.0.0", {{"scripts", {{"postinstall", "exit 3"}}}}},
        {"@tavrin/newcomer", "1.0.0", {{"dependencies", {{"@tavrin/hook", "1.0.0"}}}}},
        {"@tavrin/bundle", "1.0.0", {{"dependencies", {{"@tavrin/hook", "1.0.0"}, {"@tavrin/helper", "0.1.0"}}}}},
        {"@tavrin/slowhook", "1.0.0", {{"scripts", {{"postinstall", "touch ../../../.postinstall-started; sleep 2; exit 3"}}}}},
        // Ignores SIGTERM, and so does everything it starts.
        {"@tavrin/stubborn", "1.0.0",
         {{"scripts", {{"postinstall", "trap '' TERM; touch ../../../.postinstall-started; sleep 60; exit 3"}}}}},
        {"@tavrin/slowbundle", "1.0.0", {{"dependencies", {{"@tavrin/slowhook", "1.0.0"}, {"@tavrin/helper", "0.1.0"}}}}},
        {"@tavrin/large", "1.0.0"},
        // About 40 MB in 400 files: long enough to unpack that a kill lands
        // in the middle of it.
        {"@tavrin/large", "2.0.0", json::object(), "latest", 400, 100'000},
    };
    return packages;
}

Registry* g_registry = nullptr;
std::string g_registry_error;

/// The shared registry, started on first use; null (and g_registry_error
/// set) when it could not be.
Registry* registry() {
    if (g_registry || !g_registry_error.empty()) return g_registry;
    auto started = std::make_unique<Registry>();
    if (!started->ready()) {
        g_registry_error = "the local registry did not start";
        return nullptr;
    }
    if (!started->login()) {
        g_registry_error = "could not log in to the local registry";
        return nullptr;
    }
    for (const Package& p : test_packages()) {
        if (!started->publish(p)) {
            g_registry_error = "could not publish " + p.name + "@" + p.version;
            return nullptr;
        }
    }
    g_registry = started.release();
    return g_registry;
}

class RegistryEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete g_registry;
        g_registry = nullptr;
    }
};
[[maybe_unused]] ::testing::Environment* const kRegistryEnvironment =
    ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

/// A TCP server on 127.0.0.1 standing in for a registry gone bad: one that
/// accepts connections and never answers, or one that answers every
/// request with HTTP 500. `flag`, when given, is created at the first
/// connection.
class StubServer {
public:
    enum class Mode { Silent, Error500 };

    explicit StubServer(Mode mode, fs::path flag = {}) : mode_(mode), flag_(std::move(flag)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listen_fd_, 64);
        if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~StubServer() {
        if (::write(stop_[1], "x", 1) != 1) std::abort();
        thread_.join();
        for (const int fd : open_) close(fd);
        close(listen_fd_);
        close(stop_[0]);
        close(stop_[1]);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int connections() const { return connections_; }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (connections_++ == 0 && !flag_.empty()) write(flag_, "connected\n");
            if (mode_ == Mode::Silent) {
                open_.push_back(client);
                continue;
            }
            // Reads the request head (a client that sends nothing is given
            // up on), then fails it.
            timeval wait{2, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                                       "Content-Length: 6\r\nConnection: close\r\n\r\nbroken";
            if (::write(client, answer.data(), answer.size()) < 0) {}  // the client went away
            close(client);
        }
    }

    Mode mode_;
    fs::path flag_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::vector<int> open_;
};

/// Who the killer ends.
enum class Target {
    Service,        ///< the service alone: its run goes on, orphaned
    ServiceAndRun,  ///< the service, stopped first, and its run's process group
    Run,            ///< the service's package-manager run alone
};

const char* target_name(Target t) {
    switch (t) {
        case Target::Service: return "service";
        case Target::ServiceAndRun: return "service+bun";
        case Target::Run: return "bun";
    }
    return "?";
}

/// A kill to deliver from inside the service's namespace: once `when` (shell
/// text, polled) holds, `delay` seconds later, `target` gets SIGKILL. The
/// poll gives up after `give_up` seconds and kills all the same.
struct Kill {
    std::string when = ":";
    double poll = 0.005;  ///< seconds between polls; 0 polls without pause
    double delay = 0;
    Target target = Target::Service;
    int give_up = 60;
};

/// What the killer did, as it reported.
struct KillReport {
    bool reported = false;  ///< the killer finished
    bool held = false;      ///< its condition held (else it gave up waiting)
    bool killed = false;    ///< the target was there to kill
    std::vector<long> runs; ///< the service's bun processes at that moment
};

/// Shell functions for watching a change from inside the service's
/// namespace, with `svc` set to the service's pid. The run of a change is
/// found where the journal notes it (a scan of /proc is far too slow to
/// catch a short run).
///   bun_running   the change's run is under way
///   bun_exited    the change's run was seen and has exited since
///   leftovers     node_modules holds what an unpacking bun leaves
///   find_bun      sets pids to every bun the service runs
std::string watch_functions() {
    std::ostringstream s;
    s << "J=/opt/kestrine/.kestrine/change\n"
         "alive() { read -r _ _ st _ < /proc/$1/stat && [ \"$st\" != Z ]; }\n"
         // The run the journal notes, when it still runs.
         "noted_run() { run=; read -r line < $J/run.json || return 1; run=${line#*\\\"pid\\\":}; run=${run%%[!0-9]*};"
         " [ -n \"$run\" ] && alive $run; }\n"
         // Every bun the service runs: the noted run and its other children.
         "find_bun() { pids=; noted_run && pids=$run; for d in /proc/[0-9]*; do read -r p c st pp rest < \"$d/stat\" || continue;"
         " [ \"$pp\" = \"$svc\" ] && [ \"$c\" = \"(bun)\" ] && [ \"$st\" != Z ] && [ \"$p\" != \"$run\" ] && pids=\"$pids $p\"; done; }\n"
         "bun_running() { noted_run; }\n"
         "bun_exited() { if [ -z \"$seen\" ]; then noted_run && seen=$run; return 1; fi; ! alive $seen; }\n"
         "leftovers() { for f in /opt/kestrine/node_modules/.old-* /opt/kestrine/node_modules/.bun-tmp-*"
         " /opt/kestrine/node_modules/@tavrin/.old-* /opt/kestrine/node_modules/@tavrin/.bun-tmp-*;"
         " do [ -e \"$f\" ] && return 0; done; return 1; }\n";
    return s.str();
}

/// Shell text for a prelude: starts, detached, the killer of `kill`; it
/// writes its report to `report`. The prelude's shell becomes the service
/// (exec), so its pid is the service's. Conditions may use the functions of
/// watch_functions().
std::string killer(const Kill& kill, const fs::path& report) {
    std::ostringstream s;
    s << "svc=$$\n" << watch_functions()
      << "( (\n"
         "exec </dev/null >/dev/null 2>&1\n"
         "read t0 _ < /proc/uptime; t0=${t0%.*}; held=1\n"
         "until "
      << kill.when << "; do read t _ < /proc/uptime; if [ ${t%.*} -ge $((t0 + " << kill.give_up
      << ")) ] || ! [ -e /proc/$svc ]; then held=0; break; fi; " << (kill.poll > 0 ? "sleep " + std::to_string(kill.poll) : ":")
      << "; done\n";
    if (kill.delay > 0) s << "sleep " << std::fixed << std::setprecision(3) << kill.delay << "\n";
    // The service, or the shell about to become it; a pid that is neither
    // has exited (and may be someone else's by now).
    s << "killed=0; pids=; read c < /proc/$svc/comm\n"
         "if [ \"$c\" = kestrine-core ] || [ \"$c\" = sh ] || [ \"$c\" = dash ]; then\n"
         "  killed=1\n";
    switch (kill.target) {
        case Target::Service:
            s << "  kill -STOP $svc; find_bun; kill -KILL $svc\n";
            break;
        case Target::ServiceAndRun:
            // Frozen first, the service and its run, so that neither moves
            // on while the rest is looked for.
            s << "  kill -STOP $svc; noted_run && kill -STOP -$run; find_bun;"
                 " for p in $pids; do kill -KILL -$p || kill -KILL $p; done; kill -KILL $svc\n";
            break;
        case Target::Run:
            s << "  if noted_run; then kill -KILL $run; pids=$run; else find_bun; for p in $pids; do kill -KILL $p; done; fi\n";
            break;
    }
    s << "fi\n"
         "echo \"held=$held killed=$killed runs=$(echo $pids)\" > "
      << quoted(report.string() + ".tmp") << " && mv " << quoted(report.string() + ".tmp") << " " << quoted(report.string())
      << "\n) & )\n";
    return s.str();
}

KillReport read_report(const fs::path& report) {
    KillReport r;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(report) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = read_file(report);
    if (text.empty()) return r;
    r.reported = true;
    r.held = text.find("held=1") != std::string::npos;
    r.killed = text.find("killed=1") != std::string::npos;
    if (const std::size_t at = text.find("runs="); at != std::string::npos) {
        std::istringstream runs(text.substr(at + 5));
        for (long pid; runs >> pid;) r.runs.push_back(pid);
    }
    return r;
}

/// Whether `pid` still runs (a zombie does not).
bool alive(long pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z' &&
           stat[close_paren + 2] != 'X';
}

/// Waits (up to 10 s) for `pids` to be gone; true when they all are.
bool all_gone(const std::vector<long>& pids) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool any = false;
        for (const long pid : pids) any = any || alive(pid);
        if (!any) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/// The live processes of process group `pgid`.
std::vector<long> group_of(long pgid) {
    std::vector<long> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const std::size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string state;
        long ppid = 0, pgrp = 0;
        fields >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != "Z" && state != "X") found.push_back(std::stol(pid));
    }
    return found;
}

/// The answer lines of a run that parse, by id; a run cut short may have
/// written none, or part of one.
std::vector<json> answers(const RunResult& r) {
    std::vector<json> found;
    for (const std::string& line : r.lines()) {
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object()) found.push_back(std::move(parsed));
    }
    return found;
}

/// What an install root holds, read from the test's side.
struct Tree {
    fs::path dir;

    /// The version package.json declares (without ^ or ~), "" when none.
    std::string declared(const std::string& name) const {
        const json manifest = json::parse(read_file(dir / "package.json"), nullptr, false);
        if (!manifest.is_object() || !manifest.contains("dependencies") || !manifest["dependencies"].contains(name)) return "";
        const std::string range = manifest["dependencies"][name];
        return range.substr(std::min(range.find_first_not_of("^~"), range.size()));
    }
    /// The version bun.lock resolves `name` to, "" when none.
    std::string locked(const std::string& name) const {
        const std::string lock = read_file(dir / "bun.lock");
        const std::string key = "\"" + name + "\": [\"" + name + "@";
        const std::size_t at = lock.find(key);
        if (at == std::string::npos) return "";
        const std::size_t start = at + key.size();
        return lock.substr(start, lock.find('"', start) - start);
    }
    /// The version unpacked in node_modules, "" when none.
    std::string unpacked(const std::string& name) const {
        const json manifest = json::parse(read_file(dir / "node_modules" / name / "package.json"), nullptr, false);
        return manifest.is_object() ? manifest.value("version", "") : "";
    }
    /// Whether the root declares, locks and holds `name` at `version`, its
    /// main file whole.
    bool whole_at(const std::string& name, const std::string& version) const {
        return declared(name) == version && locked(name) == version && unpacked(name) == version &&
               read_file(dir / "node_modules" / name / "dist/index.js") == main_text(name, version);
    }
    std::string state(const std::string& name) const {
        return name + ": declared " + or_none(declared(name)) + ", locked " + or_none(locked(name)) + ", unpacked " +
               or_none(unpacked(name)) + ", main " +
               (read_file(dir / "node_modules" / name / "dist/index.js") == main_text(name, unpacked(name)) ? "whole"
                                                                                                               : "not whole");
    }

    /// The backup record's text; "" when there is none.
    std::string record(const std::string& name) const {
        std::string file = name.substr(1);
        file[file.find('/')] = '-';
        return read_file(dir / "backups" / (file + ".json"));
    }
    bool journal_left() const { return fs::exists(dir / ".kestrine/change"); }

    /// What a change cut short may leave: bun's half-moved packages, and
    /// the service's own staged files.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        const std::vector<std::pair<fs::path, std::vector<std::string>>> places = {
            {"node_modules", {".old-", ".bun-tmp-"}},
            {"node_modules/@tavrin", {".old-", ".bun-tmp-"}},
            {"backups", {".tmp-"}},
            {".", {".tmp-", ".package.json.link-", ".bun.lock.link-"}},
        };
        for (const auto& [place, prefixes] : places) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir / place, ec)) {
                const std::string name = entry.path().filename().string();
                for (const std::string& prefix : prefixes) {
                    if (name.rfind(prefix, 0) == 0) found.push_back((place / name).lexically_normal().string());
                }
            }
        }
        return found;
    }

private:
    static std::string or_none(const std::string& v) { return v.empty() ? "none" : v; }
};

/// An install root of its own (a Sandbox seen by the service as
/// /opt/kestrine), its package manager, and the local registry as its
/// scope's registry.
class Root {
public:
    explicit Root(const fs::path& cache = {}) {
        use_real_bun(box, g_registry ? g_registry->url() : "http://127.0.0.1:9/",
                     R"({"name":"kestrine-root","private":true,"trustedDependencies":["@tavrin/agent","@tavrin/hook","@tavrin/slowhook","@tavrin/stubborn"]})",
                     cache);
        box.set_env("KESTRINE_LOG", "warn");
    }

    /// Points the scope at `url`. Without the manifest cache, every
    /// resolution asks the registry: nothing but a lockfile works offline.
    void use_registry(const std::string& url, bool manifest_cache = true) {
        box.write_file("bunfig.toml", std::string(manifest_cache ? "" : "[install.cache]\ndisableManifest = true\n\n") + scope_registry(url));
    }

    const fs::path& root() const { return box.root(); }

    RunResult run(const std::string& input, const RunOptions& options = {}) {
        RunResult r = box.run(input, options);
        log += r.err;
        return r;
    }

    /// One request's result.
    json call(const std::string& method, const std::string& params = "") {
        const RunResult r = run(request("1", method, params));
        const auto found = answers(r);
        EXPECT_EQ(found.size(), 1u) << method << " " << params << "\n" << r.out << r.err;
        if (found.empty()) return json();
        return found[0].contains("result") ? found[0]["result"] : found[0];
    }

    /// Installs, expecting success.
    void install(const std::string& name, const std::string& version) {
        const json result = call("install", json({{"packageName", name}, {"version", version}}).dump());
        ASSERT_EQ(result.value("success", false), true) << result << log;
        ASSERT_EQ(result.value("error_kind", json("absent")), nullptr) << result;
    }

    std::string declared(const std::string& name) const { return tree().declared(name); }
    std::string locked(const std::string& name) const { return tree().locked(name); }
    std::string unpacked(const std::string& name) const { return tree().unpacked(name); }
    bool whole_at(const std::string& name, const std::string& version) const { return tree().whole_at(name, version); }
    std::string state(const std::string& name) const { return tree().state(name); }
    std::string record(const std::string& name) const { return tree().record(name); }
    bool journal_left() const { return tree().journal_left(); }
    std::vector<std::string> leftovers() const { return tree().leftovers(); }
    Tree tree() const { return Tree{root()}; }

    /// The version `list` shows for each package.
    std::map<std::string, std::string> listed() {
        std::map<std::string, std::string> versions;
        const json list = call("list");
        if (list.is_array()) {
            for (const json& p : list) versions[p.value("name", "")] = p.value("version", "");
        }
        return versions;
    }

    Sandbox box;
    std::string log;  ///< the service's standard error, every run's
};

/// Whether `result` is the answer of a rollback of @tavrin/agent from
/// `from` to `to`.
::testing::AssertionResult rolled_back(const json& result, const std::string& from, const std::string& to) {
    if (result.value("success", false) && result.value("previous_version", "") == from &&
        result.value("current_version", "") == to && result.value("message", "") == "Rolled back @tavrin/agent" &&
        result.value("error_kind", json("absent")).is_null()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not a rollback from " << from << " to " << to << ": " << result;
}

/// Every suite here needs the registry and the package manager.
class CrashTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBun)) << "run scripts/install-npm-tools.sh first";
        ASSERT_NE(registry(), nullptr) << g_registry_error;
    }
};

// A run that fails or is killed leaves the install root as it was before
// the change.

class CrashFailedRun : public CrashTestBase {};

TEST_F(CrashFailedRun, AFailingPostinstallLeavesWhatWasInstalled) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before;
        std::string name, version;
        std::string failing;  ///< whose postinstall fails
    };
    const std::vector<Case> cases = {
        {"the new version's own postinstall", {{"@tavrin/agent", "1.0.0"}, {"@tavrin/agent", "2.0.0"}}, "@tavrin/agent", "2.1.0",
         "@tavrin/agent"},
        {"a new package's dependency's postinstall", {{"@tavrin/agent", "2.0.0"}}, "@tavrin/newcomer", "1.0.0",
         "@tavrin/hook"},
        // Its other dependency was unpacked by the failed change too.
        {"a new package's dependency's postinstall, another dependency unpacked", {{"@tavrin/agent", "2.0.0"}}, "@tavrin/bundle",
         "1.0.0", "@tavrin/hook"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Root r;
        for (const auto& [name, version] : c.before) ASSERT_NO_FATAL_FAILURE(r.install(name, version));
        const std::string manifest = read_file(r.root() / "package.json");
        const std::string lock = read_file(r.root() / "bun.lock");
        const std::string record = r.record("@tavrin/agent");

        const json failed = r.call("install", json({{"packageName", c.name}, {"version", c.version}}).dump());
        EXPECT_EQ(failed.value("success", true), false) << failed;
        const std::string message = failed.value("message", "");
        EXPECT_EQ(message.rfind("bun add failed: ", 0), 0u) << message;
        EXPECT_NE(message.find("postinstall script from \"" + c.failing + "\" exited with 3"), std::string::npos) << message;
        EXPECT_EQ(failed.value("error_kind", json("absent")), "failed") << failed;

        EXPECT_TRUE(r.whole_at("@tavrin/agent", "2.0.0")) << r.state("@tavrin/agent") << "\n" << r.log;
        EXPECT_EQ(read_file(r.root() / "package.json"), manifest);
        EXPECT_EQ(read_file(r.root() / "bun.lock"), lock);
        EXPECT_EQ(r.record("@tavrin/agent"), record);
        if (c.name != "@tavrin/agent") {
            for (const char* brought : {"newcomer", "bundle", "hook", "helper"}) {
                EXPECT_FALSE(fs::exists(r.root() / "node_modules/@tavrin" / brought)) << brought << ": unpacked by the failed change alone";
            }
        }
        EXPECT_FALSE(r.journal_left());
        EXPECT_EQ(r.leftovers(), std::vector<std::string>());
        EXPECT_EQ(r.listed(), (std::map<std::string, std::string>{{"@tavrin/agent", "2.0.0"}}));
        const json verify = r.call("verify", R"({"packageName":"@tavrin/agent"})");
        EXPECT_EQ(verify.value("success", false), true) << verify;
        EXPECT_EQ(verify.value("version", ""), "2.0.0") << verify;
    }
}

TEST_F(CrashFailedRun, BunKilledWhileUnpackingIsUndone) {
    struct Case {
        const char* what;
        Target target;
    };
    const std::vector<Case> cases = {
        // The service sees its run killed, answers, and puts the root back.
        {"bun alone", Target::Run},
        // Nothing answers; the next service to start puts the root back.
        {"the service with it", Target::ServiceAndRun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Root r;
        ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/large", "1.0.0"));
        const std::string manifest = read_file(r.root() / "package.json");
        const std::string lock = read_file(r.root() / "bun.lock");

        // The moment bun has moved the old copy aside or started the new one.
        RunOptions options;
        const fs::path report = r.box.base() / "kill-report";
        options.prelude = killer({"leftovers", 0, 0, c.target}, report);
        const RunResult run = r.run(request("1", "install", R"({"packageName":"@tavrin/large","version":"2.0.0"})"), options);
        const KillReport kill = read_report(report);
        ASSERT_TRUE(kill.held) << "bun was never seen unpacking: " << read_file(report) << run.err;
        ASSERT_EQ(kill.runs.size(), 1u) << read_file(report);

        const auto found = answers(run);
        if (c.target == Target::Run) {
            ASSERT_EQ(found.size(), 1u) << run.out << run.err;
            const json result = found[0]["result"];
            EXPECT_EQ(result.value("success", true), false) << result;
            const std::string message = result.value("message", "");
            EXPECT_EQ(message.rfind("bun add failed: bun add was killed by signal 9 (SIGKILL)\n", 0), 0u) << message;
            EXPECT_EQ(result.value("error_kind", json("absent")), "killed") << "not a signal the service sent";
        } else {
            ASSERT_EQ(found.size(), 0u) << run.out;
            ASSERT_FALSE(r.leftovers().empty()) << "the kill came after bun had finished unpacking";
            r.log.clear();
            EXPECT_EQ(r.listed(), (std::map<std::string, std::string>{{"@tavrin/large", "1.0.0"}}));
            EXPECT_NE(r.log.find("Recovered an interrupted change: install of @tavrin/large 2.0.0 undone"), std::string::npos)
                << r.log;
        }

        EXPECT_TRUE(r.whole_at("@tavrin/large", "1.0.0")) << r.state("@tavrin/large") << "\n" << r.log;
        EXPECT_FALSE(fs::exists(r.root() / "node_modules/@tavrin/large/dist/data")) << "files of 2.0.0 left in 1.0.0";
        EXPECT_EQ(read_file(r.root() / "package.json"), manifest);
        EXPECT_EQ(read_file(r.root() / "bun.lock"), lock);
        EXPECT_EQ(r.leftovers(), std::vector<std::string>());
        EXPECT_FALSE(r.journal_left());
        EXPECT_EQ(r.listed(), (std::map<std::string, std::string>{{"@tavrin/large", "1.0.0"}}));
    }
}

// The service killed while a change is under way: the next service finds
// the journal, ends what is left of the run, and completes or undoes the
// change.

class CrashKilledService : public CrashTestBase {};

TEST_F(CrashKilledService, AFailingRunCutShortIsUndoneAtTheNextStart) {
    struct Case {
        const char* moment;
        Kill kill;
        bool orphan;  ///< the run outlives the service
    };
    const std::vector<Case> cases = {
        // 2.2.0's postinstall takes two seconds to fail.
        {"while the failing postinstall runs", {"[ -e /opt/kestrine/.postinstall-started ]"}, true},
        {"while the root is put back after the failure", {"bun_exited", 0, 0, Target::ServiceAndRun}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        Root r;
        ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "1.0.0"));
        ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "2.0.0"));
        const std::string manifest = read_file(r.root() / "package.json");
        const std::string lock = read_file(r.root() / "bun.lock");

        RunOptions options;
        const fs::path report = r.box.base() / "kill-report";
        options.prelude = killer(c.kill, report);
        const RunResult killed = r.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.2.0"})"), options);
        const KillReport kill = read_report(report);
        ASSERT_TRUE(kill.held && kill.killed) << read_file(report) << killed.err;
        EXPECT_EQ(killed.exit_status, -1);
        ASSERT_EQ(answers(killed).size(), 0u) << killed.out;
        const bool journal = r.journal_left();
        if (c.orphan) {
            ASSERT_TRUE(journal);
            ASSERT_EQ(kill.runs.size(), 1u) << read_file(report);
            ASSERT_TRUE(alive(kill.runs[0])) << "the run should outlive the service";
        }

        r.log.clear();
        EXPECT_EQ(r.listed(), (std::map<std::string, std::string>{{"@tavrin/agent", "2.0.0"}}));
        if (journal) {
            EXPECT_NE(r.log.find("WARN kestrine_core: Recovered an interrupted change: install of @tavrin/agent 2.2.0 undone"),
                      std::string::npos)
                << r.log;
        }
        if (c.orphan) {
            EXPECT_NE(r.log.find("WARN kestrine_core: Ending what is left of an interrupted change's run: pid " +
                                 std::to_string(kill.runs[0]) + " (bun)"),
                      std::string::npos)
                << r.log;
        }
        EXPECT_EQ(r.log.find("ERROR"), std::string::npos) << r.log;
        EXPECT_TRUE(all_gone(kill.runs)) << "the orphaned run is still there";
        EXPECT_TRUE(r.whole_at("@tavrin/agent", "2.0.0")) << r.state("@tavrin/agent");
        EXPECT_EQ(read_file(r.root() / "package.json"), manifest);
        EXPECT_EQ(read_file(r.root() / "bun.lock"), lock);
        EXPECT_FALSE(r.journal_left());
        EXPECT_EQ(r.leftovers(), std::vector<std::string>());
        EXPECT_EQ(r.record("@tavrin/agent"), record_text("@tavrin/agent", "1.0.0"));

        // What ran before the incident is what a rollback leaves.
        EXPECT_TRUE(rolled_back(r.call("rollback", R"({"packageName":"@tavrin/agent"})"), "2.0.0", "1.0.0"))
            << r.log;
        EXPECT_TRUE(r.whole_at("@tavrin/agent", "1.0.0")) << r.state("@tavrin/agent");
    }
}

TEST_F(CrashKilledService, ANewPackageCutShortIsRemovedWithWhatItBroughtAtTheNextStart) {
    Root r;
    ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "2.0.0"));
    const std::string manifest = read_file(r.root() / "package.json");
    const std::string lock = read_file(r.root() / "bun.lock");

    // Killed, with its run, while a dependency's postinstall takes its time
    // to fail: the package and both its dependencies are unpacked.
    RunOptions options;
    const fs::path report = r.box.base() / "kill-report";
    options.prelude = killer({"[ -e /opt/kestrine/.postinstall-started ]", 0.005, 0, Target::ServiceAndRun}, report);
    r.run(request("1", "install", R"({"packageName":"@tavrin/slowbundle","version":"1.0.0"})"), options);
    ASSERT_TRUE(read_report(report).killed) << read_file(report);
    ASSERT_TRUE(r.journal_left());
    for (const char* unpacked : {"slowbundle", "slowhook", "helper"}) {
        ASSERT_TRUE(fs::exists(r.root() / "node_modules/@tavrin" / unpacked)) << unpacked;
    }

    r.log.clear();
    EXPECT_EQ(r.listed(), (std::map<std::string, std::string>{{"@tavrin/agent", "2.0.0"}})) << r.log;
    EXPECT_NE(r.log.find("Recovered an interrupted change: install of @tavrin/slowbundle 1.0.0 undone"), std::string::npos) << r.log;
    for (const char* brought : {"slowbundle", "slowhook", "helper"}) {
        EXPECT_FALSE(fs::exists(r.root() / "node_modules/@tavrin" / brought)) << brought << ": unpacked by the undone change alone";
    }
    EXPECT_TRUE(r.whole_at("@tavrin/agent", "2.0.0")) << r.state("@tavrin/agent");
    EXPECT_EQ(read_file(r.root() / "package.json"), manifest);
    EXPECT_EQ(read_file(r.root() / "bun.lock"), lock);
    EXPECT_FALSE(r.journal_left());
    EXPECT_EQ(r.leftovers(), std::vector<std::string>());
}

TEST_F(CrashKilledService, ARecoveryThatCannotBeDoneHoldsBackEveryChangeUntilItCan) {
    Root r;
    ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "2.0.0"));
    // Cut short with 2.2.0 unpacked, both the service and its run.
    RunOptions options;
    const fs::path report = r.box.base() / "kill-report";
    options.prelude = killer({"[ -e /opt/kestrine/.postinstall-started ]", 0.005, 0, Target::ServiceAndRun}, report);
    const RunResult killed = r.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.2.0"})"), options);
    ASSERT_TRUE(read_report(report).killed) << read_file(report) << killed.err;
    ASSERT_TRUE(r.journal_left());
    ASSERT_EQ(r.unpacked("@tavrin/agent"), "2.2.0");

    // Nothing below the scope's directory can be replaced for now.
    const std::string scope = (r.root() / "node_modules/@tavrin").string();
    if (!run_process("chattr", {"-R", "+i", scope}, std::nullopt).succeeded()) GTEST_SKIP() << "chattr +i does not work here";
    struct Unfreeze {
        std::string dir;
        ~Unfreeze() { run_process("chattr", {"-R", "-i", dir}, std::nullopt); }
    } unfreeze{scope};

    r.log.clear();
    const RunResult held = r.run(request("1", "install", R"({"packageName":"@tavrin/helper","version":"0.1.0"})") +
                                 request("2", "update", R"({"packageName":"@tavrin/agent"})") +
                                 request("3", "rollback", R"({"packageName":"@tavrin/agent"})") + request("4", "list"));
    const auto found = answers(held);
    ASSERT_EQ(found.size(), 4u) << held.out << held.err;
    for (std::size_t k = 0; k < 3; ++k) {
        const json result = found[k]["result"];
        EXPECT_EQ(result.value("success", true), false) << result;
        EXPECT_EQ(result.value("message", "").rfind("The install root needs recovery: ", 0), 0u) << result;
        EXPECT_EQ(result.value("error_kind", json("absent")), "restore_failed") << result;
    }
    EXPECT_NE(held.err.find("ERROR kestrine_core: Could not recover an interrupted change: "), std::string::npos) << held.err;
    EXPECT_TRUE(r.journal_left());
    EXPECT_EQ(r.declared("@tavrin/helper"), "");

    run_process("chattr", {"-R", "-i", scope}, std::nullopt);
    r.log.clear();
    const json next = r.call("install", R"({"packageName":"@tavrin/helper","version":"0.1.0"})");
    EXPECT_EQ(next.value("success", false), true) << next << r.log;
    EXPECT_NE(r.log.find("Recovered an interrupted change: install of @tavrin/agent 2.2.0 undone"), std::string::npos) << r.log;
    EXPECT_TRUE(r.whole_at("@tavrin/agent", "2.0.0")) << r.state("@tavrin/agent");
    EXPECT_TRUE(r.whole_at("@tavrin/helper", "0.1.0")) << r.state("@tavrin/helper");
    EXPECT_FALSE(r.journal_left());
    EXPECT_EQ(r.leftovers(), std::vector<std::string>());
}

TEST_F(CrashKilledService, AnInstallCutShortThenRetriedKeepsTheVersionBeforeTheIncident) {
    struct Case {
        const char* moment;
        Kill kill;
    };
    const std::vector<Case> cases = {
        {"while bun runs, bun going on", {"bun_running", 0}},
        {"right after bun exited", {"bun_exited", 0}},
        {"while bun runs, bun killed too", {"bun_running", 0, 0, Target::ServiceAndRun}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        Root r;
        ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "1.0.0"));
        RunOptions options;
        const fs::path report = r.box.base() / "kill-report";
        options.prelude = killer(c.kill, report);
        const RunResult killed = r.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"), options);
        const KillReport kill = read_report(report);
        ASSERT_TRUE(kill.held && kill.killed) << read_file(report) << killed.out << killed.err;
        // Killed after it answered, the change was simply made.
        const bool answered = !answers(killed).empty();

        r.log.clear();
        const json retried = r.call("install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})");
        EXPECT_EQ(retried.value("success", false), true) << retried << r.log;
        if (!answered) {
            EXPECT_NE(r.log.find("Recovered an interrupted change: install of @tavrin/agent 2.0.0"), std::string::npos) << r.log;
        }
        EXPECT_TRUE(all_gone(kill.runs));
        std::cout << "[ moment ] " << c.moment << ": "
                  << (answered                                           ? "answered before the kill"
                      : r.log.find("2.0.0 completed") != std::string::npos ? "completed at the next start"
                                                                           : "undone at the next start")
                  << "\n";
        EXPECT_EQ(r.record("@tavrin/agent"), record_text("@tavrin/agent", "1.0.0"));
        EXPECT_EQ(r.leftovers(), std::vector<std::string>());
        EXPECT_FALSE(r.journal_left());

        EXPECT_TRUE(rolled_back(r.call("rollback", R"({"packageName":"@tavrin/agent"})"), "2.0.0", "1.0.0"))
            << r.log;
        EXPECT_TRUE(r.whole_at("@tavrin/agent", "1.0.0")) << r.state("@tavrin/agent");
        EXPECT_EQ(r.record("@tavrin/agent"), record_text("@tavrin/agent", "1.0.0"));
    }
}

TEST_F(CrashKilledService, ARunOrphanedByAKilledServiceIsEndedByTheNextOne) {
    struct Case {
        const char* run;
        std::string package;
        bool silent_registry;  ///< the scope's registry accepts and never answers
        std::string when;      ///< when the service is killed
    };
    const std::vector<Case> cases = {
        {"waiting on a silent registry", "@tavrin/agent", true, "[ -e \"$SILENT_FLAG\" ] && bun_running"},
        {"in a postinstall that ignores SIGTERM", "@tavrin/stubborn", false, "[ -e /opt/kestrine/.postinstall-started ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        Root r;
        const fs::path flag = r.box.base() / "silent-connected";
        StubServer silent(StubServer::Mode::Silent, flag);
        if (c.silent_registry) r.use_registry(silent.url());
        RunOptions options;
        const fs::path report = r.box.base() / "kill-report";
        options.prelude = "SILENT_FLAG=" + quoted(flag.string()) + "\n" + killer({c.when}, report);
        const RunResult killed =
            r.run(request("1", "install", json({{"packageName", c.package}, {"version", "1.0.0"}}).dump()), options);
        const KillReport kill = read_report(report);
        ASSERT_TRUE(kill.held && kill.killed) << read_file(report) << killed.err;
        ASSERT_EQ(kill.runs.size(), 1u) << read_file(report);
        const long orphan = kill.runs[0];
        ASSERT_TRUE(alive(orphan)) << "the run should outlive the service";
        const std::vector<long> group = group_of(orphan);

        // A service whose every wait would otherwise be on that orphan.
        r.use_registry(g_registry->url());
        r.log.clear();
        RunOptions bounded;
        bounded.command = {"timeout", "-s", "KILL", "120", KESTRINE_BINARY};
        const auto start = Clock::now();
        const RunResult next = r.run(request("1", "install", R"({"packageName":"@tavrin/helper","version":"0.1.0"})"), bounded);
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        const auto found = answers(next);
        ASSERT_EQ(found.size(), 1u) << next.out << next.err;
        EXPECT_EQ(found[0]["result"].value("success", false), true) << found[0] << next.err;
        EXPECT_LT(took.count(), 40) << "the orphan held the install root";
        std::cout << "[ orphan ] " << c.run << ": the next install answered after " << took.count() << " s\n";
        EXPECT_NE(next.err.find("WARN kestrine_core: Ending what is left of an interrupted change's run: pid " +
                                std::to_string(orphan) + " (bun)"),
                  std::string::npos)
            << next.err;
        EXPECT_NE(next.err.find("Recovered an interrupted change: install of " + c.package + " 1.0.0 undone"), std::string::npos)
            << next.err;
        EXPECT_TRUE(all_gone(group)) << "what the orphan started is still there";
        EXPECT_TRUE(group_of(orphan).empty());
        EXPECT_TRUE(r.whole_at("@tavrin/helper", "0.1.0")) << r.state("@tavrin/helper");
        EXPECT_EQ(r.declared(c.package), "");
        EXPECT_FALSE(fs::exists(r.root() / "node_modules" / c.package));
        EXPECT_FALSE(r.journal_left());
        EXPECT_EQ(r.leftovers(), std::vector<std::string>());
    }
}

// Rollback from what the install it undoes kept, with the registry gone.

class CrashOfflineRollback : public CrashTestBase {};

TEST_F(CrashOfflineRollback, RollsBackFromTheCacheWhenTheRegistryIsGone) {
    enum class Since {
        Nothing,
        AFailedInstall,    ///< failed, and put back
        AnUndoneInstall,   ///< cut short by a kill, and undone at the next start
        AnotherInstall,    ///< of another package: the root files moved on
    };
    struct Case {
        const char* what;
        bool refusing;  ///< the registry refuses connections (else it answers 500)
        Since since;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"refusing connections", true, Since::Nothing, true},
        {"answering 500", false, Since::Nothing, true},
        {"refusing connections, after a failed install", true, Since::AFailedInstall, true},
        {"refusing connections, after an install cut short and undone", true, Since::AnUndoneInstall, true},
        {"refusing connections, after another package was installed: merged", true, Since::AnotherInstall, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Root r;
        r.use_registry(g_registry->url(), false);
        ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "1.0.0"));
        ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "2.0.0"));
        switch (c.since) {
            case Since::Nothing:
                break;
            case Since::AFailedInstall:
                ASSERT_EQ(r.call("install", R"({"packageName":"@tavrin/agent","version":"2.1.0"})").value("success", true), false);
                break;
            case Since::AnUndoneInstall: {
                RunOptions options;
                const fs::path report = r.box.base() / "kill-report";
                options.prelude = killer({"[ -e /opt/kestrine/.postinstall-started ]", 0.005, 0, Target::ServiceAndRun}, report);
                r.run(request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.2.0"})"), options);
                ASSERT_TRUE(read_report(report).killed) << read_file(report);
                ASSERT_TRUE(r.journal_left());
                r.listed();
                ASSERT_NE(r.log.find("Recovered an interrupted change: install of @tavrin/agent 2.2.0 undone"), std::string::npos)
                    << r.log;
                break;
            }
            case Since::AnotherInstall:
                ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/helper", "0.1.0"));
                break;
        }
        ASSERT_TRUE(r.whole_at("@tavrin/agent", "2.0.0")) << r.state("@tavrin/agent");
        const std::string manifest = read_file(r.root() / "package.json");
        const std::string lock = read_file(r.root() / "bun.lock");

        std::optional<StubServer> failing;
        if (!c.refusing) failing.emplace(StubServer::Mode::Error500);
        r.use_registry(failing ? failing->url() : "http://127.0.0.1:" + std::to_string(free_port()) + "/", false);
        const json result = r.call("rollback", R"({"packageName":"@tavrin/agent"})");
        EXPECT_EQ(result.value("success", !c.succeeds), c.succeeds) << result << r.log;
        if (!c.succeeds) EXPECT_EQ(result.value("error_kind", json("absent")), "network") << result;
        EXPECT_EQ(r.leftovers(), std::vector<std::string>());
        EXPECT_FALSE(r.journal_left());
        EXPECT_EQ(r.record("@tavrin/agent"), record_text("@tavrin/agent", "1.0.0"));
        if (c.succeeds) {
            EXPECT_TRUE(rolled_back(result, "2.0.0", "1.0.0"));
            EXPECT_TRUE(r.whole_at("@tavrin/agent", "1.0.0")) << r.state("@tavrin/agent") << "\n" << r.log;
            if (c.since == Since::AnotherInstall) EXPECT_TRUE(r.whole_at("@tavrin/helper", "0.1.0")) << r.state("@tavrin/helper");
        } else {
            EXPECT_TRUE(r.whole_at("@tavrin/agent", "2.0.0")) << r.state("@tavrin/agent") << "\n" << r.log;
            EXPECT_EQ(read_file(r.root() / "package.json"), manifest);
            EXPECT_EQ(read_file(r.root() / "bun.lock"), lock);
        }
    }
}

// A power loss: the install root is a file system of its own (ext4 on a
// loop device) on a disk that keeps only what it was asked to flush
// (flush_only_disk.py: writes stay pending until the loop device passes on
// a flush request of the file system as an fsync). What that disk holds
// durably at one moment is what a disk would hold had the power gone then.
// After a file system check, the disk as the answer is read holds the
// change the answer reported; as it was while the change ran, it holds the
// change whole or not at all once the service has started on it again.

const fs::path kFlushOnlyDisk = fs::path(KESTRINE_SOURCE_DIR) / "tests/integration/flush_only_disk.py";
// The interpreter the distribution's FUSE bindings are installed for.
const char* const kSystemPython = "/usr/bin/python3";

/// Why the flush-only disk cannot be had here; empty when it can.
std::string flush_only_disk_missing() {
    if (!fs::exists("/dev/fuse")) return "no /dev/fuse";
    if (!run_process(kSystemPython, {kFlushOnlyDisk.string(), "--check"}, std::nullopt).succeeded()) {
        return "no FUSE bindings for Python (python3-fusepy is not installed)";
    }
    if (!run_process("losetup", {"-f"}, std::nullopt).succeeded()) return "no free loop device (losetup -f failed)";
    if (!run_process("mkfs.ext4", {"-V"}, std::nullopt).succeeded()) return "mkfs.ext4 is not installed";
    return "";
}

/// Shell text for a prelude: serves `image` (an ext4 image made beforehand)
/// from a flush-only disk at $D (`dir`/served, its log `dir`/disk.log, its
/// pid $disk), puts a loop device on it and mounts the file system at
/// `mountpoint`. When FUSE or a loop device cannot be had there, it says so
/// in `dir`/no-fuse or `dir`/no-loop and the prelude ends.
std::string flush_only_disk_up(const fs::path& image, const fs::path& dir, const std::string& mountpoint) {
    const std::string q_dir = quoted(dir.string()), q_mount = quoted(mountpoint);
    return "D=" + quoted((dir / "served").string()) + "\nmkdir -p $D\n" + kSystemPython + " " + quoted(kFlushOnlyDisk.string()) +
           " " + quoted(image.string()) + " $D 2> " + q_dir + "/disk.log &\ndisk=$!\n"
           "i=0; until [ -e $D/disk ]; do\n"
           "  if ! kill -0 $disk 2>/dev/null || [ $i -ge 200 ]; then echo 'FUSE could not be mounted' > " + q_dir + "/no-fuse; exit 0; fi\n"
           "  i=$((i + 1)); sleep 0.05\n"
           "done\n"
           "dev=$(losetup --direct-io=off -f --show $D/disk) || { echo 'no loop device on the disk' > " + q_dir + "/no-loop; exit 0; }\n"
           "mount $dev " + q_mount + " || { losetup -d $dev; echo 'could not mount a loop device' > " + q_dir + "/no-loop; exit 0; }\n"
           // Detached now, the device goes once its file system is unmounted.
           "losetup -d $dev\n";
}

/// Shell text: tells the flush-only disk `command` ("mark LABEL", "dump PATH").
std::string disk_command(const std::string& command) { return "echo " + quoted(command) + " > $D/control"; }

/// Shell text: unmounts the file system at `mountpoint` and the flush-only disk.
std::string flush_only_disk_down(const std::string& mountpoint) {
    return "umount " + quoted(mountpoint) + "\n"
           "for i in 1 2 3 4 5 6 7 8 9 10; do umount $D 2>/dev/null && break; sleep 0.2; done\n"
           "wait $disk\n";
}

std::string seconds(double s) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << s << " s";
    return text.str();
}

/// The counts on the flush-only disk's log line that starts with `what`
/// ("mark LABEL", "dump PATH"): fsyncs, writes, pending_bytes...; empty when
/// there is no such line.
std::map<std::string, long> disk_counts(const std::string& log, const std::string& what) {
    std::map<std::string, long> counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(what + " ", 0) != 0) continue;
        std::istringstream words(line.substr(what.size()));
        for (std::string word; words >> word;) {
            const std::size_t eq = word.find('=');
            if (eq != std::string::npos) counts[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
        }
    }
    return counts;
}

class CrashPowerLoss : public CrashTestBase {};

// The disk itself: a flush request makes what was written durable; what was
// written after the last one reads back, yet is not on the disk after a
// power loss. ext4 without barriers writes all the same but asks for no
// flush.
TEST_F(CrashPowerLoss, TheDiskKeepsWhatWasFlushedAndNothingElse) {
    if (const std::string missing = flush_only_disk_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Sandbox box;
    const fs::path base = box.base();
    const fs::path image = base / "disk.img", after_loss = base / "after-loss.img";
    ASSERT_TRUE(run_process("truncate", {"-s", "256M", image.string()}, std::nullopt).succeeded());
    ASSERT_TRUE(run_process("mkfs.ext4", {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()},
                            std::nullopt)
                    .succeeded());
    const std::string flushed = "kestrine bytes that were flushed", pending = "kestrine bytes never flushed";
    const std::string mnt = (base / "mnt").string(), q_mnt = quoted(mnt), q_base = quoted(base.string());
    const std::string q_copy = quoted(after_loss.string());
    RunOptions options;
    options.prelude = "mkdir -p " + q_mnt + "\n" + flush_only_disk_up(image, base, mnt) + disk_command("mark mounted") + "\n" +
                      "printf %s " + quoted(flushed) + " > " + q_mnt + "/flushed && sync -f " + q_mnt + "/flushed || exit 95\n" +
                      disk_command("mark flushed") + "\n" +
                      "mount -o remount,nobarrier " + q_mnt + " && printf %s " + quoted(pending) + " > " + q_mnt +
                      "/pending && sync -f " + q_mnt + "/pending || exit 95\n" + disk_command("mark written") + "\n" +
                      // Past the page cache: the disk answers with the newest bytes.
                      "dd if=$D/disk iflag=direct bs=1M 2>/dev/null | grep -aqF " + quoted(pending) + " && touch " + q_base +
                      "/read-back\n" + disk_command("dump " + after_loss.string()) + "\n" + flush_only_disk_down(mnt) +
                      "grep -aqF " + quoted(pending) + " " + q_copy + " && touch " + q_base + "/pending-on-disk\n"
                      "e2fsck -fy " + q_copy + " > " + q_base + "/fsck.log 2>&1; echo $? > " + q_base + "/fsck.status\n"
                      "mkdir -p " + q_base + "/check " + q_base + "/lost\n"
                      "mount -o loop,ro " + q_copy + " " + q_base + "/check && cp -a " + q_base + "/check/. " + q_base +
                      "/lost/ && umount " + q_base + "/check\n"
                      "exit 0\n";
    const RunResult run = box.run("", options);
    if (fs::exists(base / "no-fuse")) GTEST_SKIP() << "FUSE cannot be mounted here: " << read_file(base / "disk.log") << run.err;
    if (fs::exists(base / "no-loop")) GTEST_SKIP() << "loop devices cannot be mounted here: " << run.err;
    const std::string log = read_file(base / "disk.log");
    ASSERT_EQ(run.exit_status, 0) << run.err << log;
    ASSERT_TRUE(fs::exists(after_loss)) << run.err << log;

    const auto mounted = disk_counts(log, "mark mounted"), synced = disk_counts(log, "mark flushed"),
               written = disk_counts(log, "mark written"), lost = disk_counts(log, "dump " + after_loss.string());
    ASSERT_FALSE(mounted.empty() || synced.empty() || written.empty() || lost.empty()) << log;
    std::cout << "[ disk ] fsyncs: " << synced.at("fsyncs") - mounted.at("fsyncs") << " for a sync of one file, "
              << written.at("fsyncs") - synced.at("fsyncs") << " for one without barriers; " << lost.at("pending_bytes")
              << " bytes pending at the power loss\n";
    EXPECT_GT(synced.at("fsyncs"), mounted.at("fsyncs")) << "a sync did not reach the disk as a flush\n" << log;
    EXPECT_EQ(written.at("fsyncs"), synced.at("fsyncs")) << log;
    EXPECT_GT(written.at("pending_bytes"), 0) << log;
    EXPECT_EQ(lost.at("fsyncs"), synced.at("fsyncs")) << log;
    EXPECT_TRUE(fs::exists(base / "read-back")) << "what is pending does not read back";
    EXPECT_FALSE(fs::exists(base / "pending-on-disk")) << "bytes never flushed are on the disk after the power loss";

    const std::string fsck_status = read_file(base / "fsck.status");
    EXPECT_TRUE(fsck_status == "0\n" || fsck_status == "1\n") << fsck_status << read_file(base / "fsck.log");
    EXPECT_EQ(read_file(base / "lost/flushed"), flushed) << read_file(base / "fsck.log");
    EXPECT_FALSE(fs::exists(base / "lost/pending"));
}

TEST_F(CrashPowerLoss, WhatWasAnsweredIsOnTheDiskAndAChangeCutShortIsRecovered) {
    if (const std::string missing = flush_only_disk_missing(); !missing.empty()) GTEST_SKIP() << missing;
    struct Case {
        const char* change;
        std::string request;
        std::string before, after;  ///< the package's version before the change and once it is made
        /// When the power goes (shell condition, polled while the change
        /// runs); empty: as the answer is read.
        std::string when;
        bool succeeds = true;
    };
    const std::string install = request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})");
    const std::vector<Case> cases = {
        {"install over 1.0.0, answered", install, "1.0.0", "2.0.0", ""},
        {"rollback from the kept lockfile, answered", request("1", "rollback", R"({"packageName":"@tavrin/agent"})"), "2.0.0",
         "1.0.0", ""},
        // bun removed 2.0.0 when 2.1.0's postinstall failed; the service put
        // it back before it answered.
        {"failed install over 2.0.0, answered", request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.1.0"})"),
         "2.0.0", "2.0.0", "", false},
        {"install over 1.0.0, bun just started", install, "1.0.0", "2.0.0", "bun_running"},
        {"install over 1.0.0, bun just exited", install, "1.0.0", "2.0.0", "bun_exited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        Root r;
        ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "1.0.0"));
        if (c.before == "2.0.0") ASSERT_NO_FATAL_FAILURE(r.install("@tavrin/agent", "2.0.0"));
        const std::string record_before = r.record("@tavrin/agent");
        const bool installs = c.request.find("\"install\"") != std::string::npos;

        const fs::path base = r.box.base();
        const fs::path image = base / "disk.img", after_loss = base / "after-loss.img";
        ASSERT_TRUE(run_process("truncate", {"-s", "256M", image.string()}, std::nullopt).succeeded());
        ASSERT_TRUE(run_process("mkfs.ext4", {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()},
                                std::nullopt)
                        .succeeded());
        write(base / "list-request", request("1", "list"));
        // Inside the namespace: the root, copied onto the disk and synced,
        // is the install root; the disk's durable state is copied when the
        // power goes; the copy is checked, its files taken out as they are,
        // then the service starts on it (the next boot) and its files are
        // taken out again.
        const std::string q_copy = quoted(after_loss.string()), q_base = quoted(base.string());
        const std::string copy_image = disk_command("dump " + after_loss.string());
        std::string prelude = watch_functions() + flush_only_disk_up(image, base, "/opt/kestrine") + "cp -a " +
                              quoted(r.root().string()) + "/. /opt/kestrine/ && sync || exit 96\n" + disk_command("mark service") +
                              "\n";
        if (c.when.empty()) {
            prelude += "\"$2\" | { IFS= read -r line; " + copy_image + "; printf '%s\\n' \"$line\"; cat >/dev/null; }\n";
        } else {
            // The service and its run stand still while the image is copied,
            // so that the copy is of one moment.
            prelude += "exec 3<&0\n\"$2\" <&3 3<&- &\nsvc=$!\n"
                       "( read t0 _ < /proc/uptime; t0=${t0%.*}\n"
                       "  until " + c.when + "; do read t _ < /proc/uptime; [ ${t%.*} -ge $((t0 + 60)) ] && exit; [ -e /proc/$svc ] || exit; done\n"
                       "  kill -STOP $svc; noted_run && kill -STOP -$run\n"
                       "  " + copy_image + "\n"
                       "  [ -n \"$run\" ] && kill -CONT -$run; kill -CONT $svc ) </dev/null >/dev/null 2>&1 &\n"
                       "watcher=$!\nwait $svc\nwait $watcher\n";
        }
        prelude += flush_only_disk_down("/opt/kestrine") +
                   "[ -e " + q_copy + " ] || exit 0\n"
                   "e2fsck -fy " + q_copy + " > " + q_base + "/fsck.log 2>&1; echo $? > " + q_base + "/fsck.status\n"
                   "mkdir -p " + q_base + "/check " + q_base + "/lost " + q_base + "/booted\n"
                   "mount -o loop,ro " + q_copy + " " + q_base + "/check && cp -a " + q_base + "/check/. " + q_base +
                   "/lost/ && umount " + q_base + "/check\n"
                   "mount -o loop " + q_copy + " /opt/kestrine && { \"$2\" < " + q_base + "/list-request > " + q_base +
                   "/booted.out 2> " + q_base + "/booted.err; cp -a /opt/kestrine/. " + q_base + "/booted/; umount /opt/kestrine; }\n"
                   "exit 0\n";
        RunOptions options;
        options.prelude = prelude;
        const auto started = Clock::now();
        const RunResult run = r.run(c.request, options);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        if (fs::exists(base / "no-fuse")) GTEST_SKIP() << "FUSE cannot be mounted here: " << read_file(base / "disk.log") << run.err;
        if (fs::exists(base / "no-loop")) GTEST_SKIP() << "loop devices cannot be mounted here: " << run.err;
        const std::string disk_log = read_file(base / "disk.log");
        ASSERT_TRUE(fs::exists(after_loss)) << "the moment never came: " << run.out << run.err;
        const auto found = answers(run);
        ASSERT_EQ(found.size(), 1u) << run.out << run.err;
        ASSERT_EQ(found[0]["result"].value("success", !c.succeeds), c.succeeds) << found[0] << run.err;

        const std::string fsck_status = read_file(base / "fsck.status");
        EXPECT_TRUE(fsck_status == "0\n" || fsck_status == "1\n") << fsck_status << read_file(base / "fsck.log");
        const Tree lost{base / "lost"}, booted{base / "booted"};
        ASSERT_TRUE(fs::exists(lost.dir / "package.json")) << "nothing could be read from the image\n" << read_file(base / "fsck.log");
        const std::string booted_log = read_file(base / "booted.err");
        const auto at_start = disk_counts(disk_log, "mark service"), at_loss = disk_counts(disk_log, "dump " + after_loss.string());
        ASSERT_FALSE(at_start.empty() || at_loss.empty()) << disk_log;
        std::cout << "[ power loss ] " << c.change << "; " << at_loss.at("fsyncs") - at_start.at("fsyncs")
                  << " flushes before it, " << at_loss.at("pending_bytes") << " bytes pending lost; " << seconds(took)
                  << "; e2fsck " << fsck_status.substr(0, fsck_status.find('\n'))
                  << "; on the disk: " << lost.state("@tavrin/agent") << ", journal "
                  << (lost.journal_left() ? "there" : "gone") << "; after the next start: " << booted.state("@tavrin/agent")
                  << (booted_log.find("Recovered") != std::string::npos
                          ? " (" + booted_log.substr(booted_log.find("Recovered"),
                                                     booted_log.find('\n', booted_log.find("Recovered")) - booted_log.find("Recovered")) + ")"
                          : "")
                  << "\n";

        if (c.when.empty()) {
            // Answered: on the disk as it was answered, before any recovery.
            EXPECT_TRUE(lost.whole_at("@tavrin/agent", c.after)) << lost.state("@tavrin/agent");
            EXPECT_FALSE(lost.journal_left()) << "the journal's removal did not last";
            EXPECT_EQ(lost.record("@tavrin/agent"), record_text("@tavrin/agent", "1.0.0"));
            EXPECT_EQ(lost.leftovers(), std::vector<std::string>());
        } else {
            // Cut short: what is on the disk is either as it was or the
            // change's, or the journal is there to say what to undo.
            EXPECT_TRUE(lost.journal_left() || lost.whole_at("@tavrin/agent", c.before) || lost.whole_at("@tavrin/agent", c.after))
                << lost.state("@tavrin/agent");
        }
        // After the next start, the change is there whole or not at all.
        const bool now_new = booted.whole_at("@tavrin/agent", c.after);
        EXPECT_TRUE(now_new || booted.whole_at("@tavrin/agent", c.before)) << booted.state("@tavrin/agent") << "\n" << booted_log;
        if (c.when.empty()) EXPECT_TRUE(now_new);
        EXPECT_FALSE(booted.journal_left()) << booted_log;
        EXPECT_EQ(booted.leftovers(), std::vector<std::string>());
        EXPECT_EQ(booted.record("@tavrin/agent"), now_new && installs ? record_text("@tavrin/agent", "1.0.0") : record_before);
        EXPECT_EQ(booted_log.find("ERROR"), std::string::npos) << booted_log;
        const json listed = json::parse(read_file(base / "booted.out"), nullptr, false);
        EXPECT_TRUE(listed.is_object() && listed["result"].is_array() && listed["result"].size() == 1 &&
                    listed["result"][0].value("version", "") == booted.unpacked("@tavrin/agent"))
            << read_file(base / "booted.out");
    }
}

// Kills at random moments over every kind of change. After each, the next
// service to start leaves every package of the change either as it was or
// as the change made it, and the backup record right.

class CrashKillLoop : public CrashTestBase {
protected:
    /// How many failures this test has recorded so far.
    static int failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }
};

TEST_F(CrashKillLoop, EveryChangeKilledAtARandomMomentEndsOldOrNew) {
    const fs::path cache = fs::temp_directory_path() / ("kestrine-crash-cache-" + std::to_string(getpid()));
    struct RemoveCache {
        fs::path dir;
        ~RemoveCache() { fs::remove_all(dir); }
    } remove_cache{cache};

    // The roots the changes start from, made once.
    Root one(cache), two(cache), replaced(cache);
    ASSERT_NO_FATAL_FAILURE(one.install("@tavrin/agent", "1.0.0"));
    ASSERT_NO_FATAL_FAILURE(two.install("@tavrin/agent", "1.0.0"));
    ASSERT_NO_FATAL_FAILURE(two.install("@tavrin/helper", "0.1.0"));
    ASSERT_NO_FATAL_FAILURE(replaced.install("@tavrin/agent", "1.0.0"));
    ASSERT_NO_FATAL_FAILURE(replaced.install("@tavrin/agent", "2.0.0"));

    struct Operation {
        std::string name;
        const Root* from;
        std::string request;
        std::map<std::string, std::pair<std::string, std::string>> versions;  ///< package: old, new
        double seconds = 0;  ///< how long it takes when nothing stops it
    };
    std::vector<Operation> operations = {
        {"install", &one, request("1", "install", R"({"packageName":"@tavrin/agent","version":"2.0.0"})"),
         {{"@tavrin/agent", {"1.0.0", "2.0.0"}}}},
        {"update", &one, request("1", "update", R"({"packageName":"@tavrin/agent"})"), {{"@tavrin/agent", {"1.0.0", "2.0.0"}}}},
        {"updateAll", &two, request("1", "updateAll"),
         {{"@tavrin/agent", {"1.0.0", "2.0.0"}}, {"@tavrin/helper", {"0.1.0", "0.2.0"}}}},
        {"rollback", &replaced, request("1", "rollback", R"({"packageName":"@tavrin/agent"})"),
         {{"@tavrin/agent", {"2.0.0", "1.0.0"}}}},
    };
    const auto copy_of = [&](const Root& from) {
        auto r = std::make_unique<Root>(cache);
        EXPECT_TRUE(run_process("cp", {"-a", from.root().string() + "/.", r->root().string()}, std::nullopt).succeeded());
        return r;
    };

    // Each change once as it goes when nothing stops it: the "new" state,
    // and how long the moments to pick from last.
    for (Operation& op : operations) {
        auto r = copy_of(*op.from);
        const auto start = Clock::now();
        const RunResult run = r->run(op.request);
        op.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (const auto& [name, versions] : op.versions) {
            ASSERT_TRUE(r->whole_at(name, versions.second)) << op.name << ": " << r->state(name) << "\n" << run.out << run.err;
        }
    }

    struct Trial {
        int number;
        std::string operation;
        Target target;
        int delay_ms;
        /// The next start killed too (after recovery_delay_ms), before the
        /// one that is checked.
        std::optional<Target> recovery_target;
        int recovery_delay_ms = 0;
        std::string at_kill;
        std::string answered;
        std::string recovery;
        std::string outcome;
        bool right = true;
    };
    std::vector<Trial> trials;
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    const auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    constexpr int kTrials = 32;

    for (int n = 0; n < kTrials; ++n) {
        const Operation& op = operations[static_cast<std::size_t>(n) % operations.size()];
        auto r = copy_of(*op.from);
        const std::string record_before = r->record("@tavrin/agent");
        const int failures_before = failures();
        Trial trial{n + 1, op.name, draw(0, 2) == 0 ? Target::ServiceAndRun : Target::Service,
                    draw(0, static_cast<int>(op.seconds * 1000))};
        if (draw(0, 3) == 0) {
            trial.recovery_target = draw(0, 1) == 0 ? Target::ServiceAndRun : Target::Service;
            trial.recovery_delay_ms = draw(0, std::max(50, static_cast<int>(op.seconds * 1000)));
        }
        SCOPED_TRACE("trial " + std::to_string(trial.number) + ": " + op.name + ", " + target_name(trial.target) +
                     " killed after " + std::to_string(trial.delay_ms) + " ms");

        RunOptions options;
        const fs::path report = r->box.base() / "kill-report";
        options.prelude = killer({":", 0.005, trial.delay_ms / 1000.0, trial.target}, report);
        const RunResult killed = r->run(op.request, options);
        const KillReport kill = read_report(report);
        EXPECT_TRUE(kill.reported) << "the killer did not report";
        trial.at_kill = !kill.killed ? "exited" : kill.runs.empty() ? "no bun" : "bun runs";
        std::vector<long> runs = kill.runs;

        // What the killed service answered, if it did: per package, whether
        // it said the change was made.
        std::map<std::string, bool> answered;
        const auto found = answers(killed);
        if (!found.empty()) {
            const json result = found[0].value("result", json());
            const json results = result.is_array() ? result : json::array({result});
            for (const json& one_result : results) {
                for (const auto& [name, versions] : op.versions) {
                    const std::string said_name = one_result.value("packageName", "");
                    const std::string message = one_result.value("message", "");
                    if (op.versions.size() == 1 || said_name == name || message.find(name) != std::string::npos) {
                        answered[name] = one_result.value("success", false);
                    }
                }
            }
        }
        trial.answered = found.empty() ? "-" : std::all_of(answered.begin(), answered.end(), [](auto& a) { return a.second; })
                                                   ? "success"
                                                   : "failure";

        // The next start, itself killed in some trials; then the one checked.
        r->log.clear();
        if (trial.recovery_target) {
            RunOptions again;
            const fs::path again_report = r->box.base() / "kill-report-2";
            again.prelude = killer({":", 0.005, trial.recovery_delay_ms / 1000.0, *trial.recovery_target}, again_report);
            r->run(request("1", "list"), again);
            const KillReport second = read_report(again_report);
            runs.insert(runs.end(), second.runs.begin(), second.runs.end());
        }
        const auto listed = r->listed();
        const std::string& log = r->log;
        trial.recovery = log.find(" undone") != std::string::npos                   ? "undone"
                         : log.find(" completed (") != std::string::npos            ? "completed"
                         : log.find("before its run started") != std::string::npos ? "unstarted"
                                                                                    : "-";
        if (log.find("Ending what is left") != std::string::npos) trial.recovery += ", run ended";
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_FALSE(r->journal_left());
        EXPECT_EQ(r->leftovers(), std::vector<std::string>());
        EXPECT_TRUE(all_gone(runs)) << "a run of a killed service is still there";

        bool agent_new = false;
        for (const auto& [name, versions] : op.versions) {
            const bool old_state = r->whole_at(name, versions.first);
            const bool new_state = r->whole_at(name, versions.second);
            const std::string short_name = name.substr(name.find('/') + 1);
            std::string outcome = old_state ? "old" : new_state ? "new" : "MIXED (" + r->state(name) + ")";
            if (op.versions.size() > 1) outcome = short_name + " " + outcome;
            trial.outcome += (trial.outcome.empty() ? "" : ", ") + outcome;
            EXPECT_TRUE(old_state || new_state) << r->state(name) << "\n" << killed.err << log;
            const auto shown = listed.find(name);
            EXPECT_TRUE(shown != listed.end() && shown->second == r->unpacked(name)) << name << " listed wrongly";
            if (auto said = answered.find(name); said != answered.end()) {
                // A change answered is a change made; one answered as failed
                // was put back.
                EXPECT_EQ(new_state, said->second) << name << ": answered " << found[0];
            }
            if (name == "@tavrin/agent") agent_new = new_state;
        }
        const std::string record_expected =
            op.name == "install" && agent_new ? record_text("@tavrin/agent", "1.0.0") : record_before;
        EXPECT_EQ(r->record("@tavrin/agent"), record_expected);
        if (failures() > failures_before) trial.right = false;
        trials.push_back(trial);
    }

    std::ostringstream table;
    table << "Kill loop, seed " << seed << " (unhindered: ";
    for (const Operation& op : operations) table << op.name << " " << static_cast<int>(op.seconds * 1000) << " ms; ";
    table << "kill delays drawn from 0 to that; in some trials the next start is killed too, as far in)\n"
          << std::left << std::setw(6) << "trial" << std::setw(11) << "operation" << std::setw(13) << "killed" << std::setw(10)
          << "delay ms" << std::setw(10) << "at kill" << std::setw(10) << "answered" << std::setw(21) << "next start killed"
          << std::setw(22) << "recovery" << "outcome\n";
    for (const Trial& t : trials) {
        const std::string second =
            t.recovery_target ? std::string(target_name(*t.recovery_target)) + " @" + std::to_string(t.recovery_delay_ms) + " ms" : "-";
        table << std::left << std::setw(6) << t.number << std::setw(11) << t.operation << std::setw(13) << target_name(t.target)
              << std::setw(10) << t.delay_ms << std::setw(10) << t.at_kill << std::setw(10) << t.answered << std::setw(21) << second
              << std::setw(22) << t.recovery << t.outcome << (t.right ? "" : "   <-- WRONG") << "\n";
    }
    std::cout << table.str() << std::flush;
}

}  // namespace
}  // namespace kestrine::testing
