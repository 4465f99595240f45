// A small install root that every fuzz target can point the service at.
#pragma once

#include "root/install_root.h"
#include "logging/logger.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kestrine::fuzz {

inline void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

/// Builds the fixture once per process: two packages, a root manifest and a
/// backup record. Child processes find no tools (PATH is an empty
/// directory), so every method runs to its end quickly. Logging is on at
/// the most verbose level into /dev/null, so log formatting is exercised.
inline const Context& fixture() {
    static const Context context = [] {
        char pattern[] = "/tmp/kestrine-fuzz-XXXXXX";
        const std::filesystem::path base = mkdtemp(pattern);
        const std::filesystem::path root = base / "root";
        write(root / "package.json", R"({"dependencies":{"@tavrin/agent":"^1.4.2","@tavrin/tool":"~2.0.0"}})");
        write(root / "node_modules/@tavrin/agent/package.json", R"({"version":"1.4.2","main":"dist/index.js"})");
        write(root / "node_modules/@tavrin/agent/dist/index.js", "module.exports = 1;\n");
        write(root / "node_modules/@tavrin/tool/package.json", R"({"version":"2.0.0"})");
        write(root / "node_modules/@tavrin/tool/src/index.ts", "export {}\n");
        write(root / "backups/tavrin-agent.json", "{\n  \"package\": \"@tavrin/agent\",\n  \"version\": \"1.0.0\"\n}");
        std::filesystem::create_directories(base / "empty-path");
        setenv("PATH", (base / "empty-path").c_str(), 1);
        logging::Config config;
        config.filter = logging::parse_filter("trace");
        config.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        logging::install(config);
        return Context{root.string()};
    }();
    return context;
}

}  // namespace kestrine::fuzz
