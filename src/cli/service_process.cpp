#include "cli/service_process.h"

#include "base/program_lookup.h"
#include "base/text.h"
#include "protocol/client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrine::cli {
namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string find_service(const std::optional<std::string>& override_path) {
    if (override_path) return *override_path;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string beside(self, static_cast<std::size_t>(n));
        beside = beside.substr(0, beside.find_last_of('/') + 1) + "kestrine-core";
        if (is_executable_file(beside)) return beside;
    }
    std::string on_path;
    return find_in_path("kestrine-core", on_path) == 0 ? on_path : "kestrine-core";
}

ServiceProcess::ServiceProcess(const std::string& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        start_error_ = os_error_text(errno);
        return;
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    if (!std::getenv("KESTRINE_LOG")) env_strings.emplace_back("KESTRINE_LOG=off");
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program_copy = program;
    char* argv[] = {program_copy.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_service_ = in[1];
    from_service_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        start_error_ = program + ": " + os_error_text(rc);
    }
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        write_all(to_service_, protocol::request_line("shutdown", "shutdown"));
        ::close(to_service_);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (to_service_ >= 0) {
        ::close(to_service_);
    }
    if (from_service_ >= 0) ::close(from_service_);
}

Reply ServiceProcess::call(const std::string& method, const std::optional<nlohmann::json>& params,
                           const std::function<void(double)>& tick) {
    if (pid_ <= 0) return start_error_;
    const std::string id = std::to_string(next_id_++);
    // A service that is gone fails the write (EPIPE) or the read: either way
    // it ended without answering.
    if (!write_all(to_service_, protocol::request_line(id, method, params))) {
        return std::string("the service ended without answering");
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return std::visit([](auto&& v) -> Reply { return std::move(v); }, protocol::read_answer(line));
        }
        pollfd p{from_service_, POLLIN, 0};
        const int ready = ::poll(&p, 1, tick ? 100 : -1);
        if (ready < 0 && errno != EINTR) return "waiting for the service failed: " + os_error_text(errno);
        if (tick) tick(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (ready <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(from_service_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string("the service ended without answering");
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace kestrine::cli
