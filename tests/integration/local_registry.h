// A local npm registry on 127.0.0.1 for the tests that drive the real
// package manager: started in a directory of its own, stopped and removed
// with the object.
#pragma once

#include "os/process.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrine::testing {

/// A TCP port on 127.0.0.1 that nothing listens on now.
inline int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

/// Writes `text` to `path`, making its directory.
inline void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class LocalRegistry {
public:
    /// Starts the registry program of `tools` (the pinned npm tools) in a
    /// fresh directory named after `name` and this process, and waits until
    /// it answers (ready() says whether it did).
    LocalRegistry(const std::filesystem::path& tools, const std::string& name) {
        dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        port_ = free_port();
        write(dir_ / "config.yaml", "storage: ./storage\n"
                                    "auth:\n  htpasswd:\n    file: ./htpasswd\n"
                                    "uplinks: {}\n"
                                    "packages:\n  '**':\n    access: $all\n    publish: $authenticated\n"
                                    "max_body_size: 500mb\n"
                                    "log: { type: stdout, format: pretty, level: warn }\n");
        const std::string program = (tools / "node_modules/.bin/verdaccio").string();
        const std::string config = (dir_ / "config.yaml").string();
        const std::string listen = "127.0.0.1:" + std::to_string(port_);
        const std::string log = (dir_ / "registry.log").string();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
            execl(program.c_str(), program.c_str(), "--config", config.c_str(), "--listen", listen.c_str(), nullptr);
            _exit(127);
        }
        for (int attempt = 0; attempt < 300 && !ready(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~LocalRegistry() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    LocalRegistry(const LocalRegistry&) = delete;
    LocalRegistry& operator=(const LocalRegistry&) = delete;

    bool ready() const { return run_process("curl", {"-sf", url() + "-/ping"}, std::nullopt).succeeded(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::filesystem::path& dir() const { return dir_; }

    /// Registers a publisher with a fresh random password; returns the npm
    /// config file that holds its token, or an empty path.
    std::filesystem::path login() {
        std::random_device rd;
        const std::string password = "pw-" + std::to_string(rd()) + std::to_string(rd());
        const auto reply = run_process(
            "curl", {"-sf", "-XPUT", "-H", "Content-Type: application/json", url() + "-/user/org.couchdb.user:publisher",
                     "-d", R"({"name":"publisher","password":")" + password + "\"}"},
            std::nullopt);
        const nlohmann::json answer = nlohmann::json::parse(reply.out, nullptr, false);
        if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string()) return {};
        const std::filesystem::path npmrc = dir_ / "npmrc";
        write(npmrc, "//127.0.0.1:" + std::to_string(port_) + "/:_authToken=" + answer["token"].get<std::string>() + "\n");
        return npmrc;
    }

    /// Lays out a test package below the registry's directory: a
    /// package.json with `name`, `version`, "main": "dist/index.js" and the
    /// members of `extra`, and dist/index.js holding `main_text`. Returns its
    /// directory, for more files and publish_dir.
    std::filesystem::path lay_out_package(const std::string& name, const std::string& version, const nlohmann::json& extra,
                                          const std::string& main_text) const {
        const std::filesystem::path pkg = dir_ / "packages" / (name.substr(name.find('/') + 1) + "-" + version);
        nlohmann::json manifest = {{"name", name}, {"version", version}, {"main", "dist/index.js"}};
        if (extra.is_object()) manifest.update(extra);
        write(pkg / "package.json", manifest.dump());
        write(pkg / "dist/index.js", main_text);
        return pkg;
    }

    /// Publishes the package laid out in `package_dir` under `tag`.
    bool publish_dir(const std::filesystem::path& npmrc, const std::filesystem::path& package_dir,
                     const std::string& tag = "latest") const {
        return run_process("npm", {"publish", "--registry", url(), "--userconfig", npmrc.string(), "--tag", tag},
                           package_dir.string())
            .succeeded();
    }

private:
    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kestrine::testing
