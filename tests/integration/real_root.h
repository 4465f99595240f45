// An install root in a sandbox, run with the real package manager against a
// registry: what every test of the real tools sets up first.
#pragma once

#include "../blackbox/harness.h"

#include <filesystem>
#include <string>

namespace kestrine::testing {

/// The pinned npm tools: bun, npm and the registry program.
inline const std::filesystem::path kTools = KESTRINE_NPM_TOOLS;
inline const std::filesystem::path kBun = kTools / "node_modules/.bin/bun";

/// The root manifest a fresh install root starts with.
inline constexpr const char* kRootManifest = R"({"name":"kestrine-root","private":true})";

/// bunfig.toml's lines that send the scope's packages to the registry at `url`.
inline std::string scope_registry(const std::string& url) { return "[install.scopes]\n\"@tavrin\" = \"" + url + "\"\n"; }

/// Sets `box` up for the real bun: bun on its search path, a cache of its
/// own (`cache`, or beside the root and outside the mount the service sees
/// it through, so that bun copies from it), `manifest` as the root's
/// package.json, and the scope's packages from the registry at `url`.
inline void use_real_bun(Sandbox& box, const std::string& url, const std::string& manifest = kRootManifest,
                         const std::filesystem::path& cache = {}) {
    box.link_tool("bun", kBun);
    box.set_env("BUN_INSTALL_CACHE_DIR", cache.empty() ? (box.base() / "bun-cache").string() : cache.string());
    box.write_file("package.json", manifest);
    box.write_file("bunfig.toml", scope_registry(url));
}

}  // namespace kestrine::testing
