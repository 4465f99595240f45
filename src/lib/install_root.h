// The install root and the fixed layout beneath it.
#pragma once

#include <string>
#include <string_view>

namespace kestrine {

/// The install root of the shipped service; nothing else is ever used.
inline constexpr std::string_view kInstallRoot = "/opt/kestrine";
inline constexpr std::string_view kScopeName = "@tavrin";

/// What handlers know of where they work. The shipped binary builds it from
/// kInstallRoot; tests point it at a temporary directory.
struct Context {
    std::string install_root;

    std::string root_manifest() const { return install_root + "/package.json"; }
    std::string modules_dir() const { return install_root + "/node_modules"; }
    std::string scope_dir() const { return modules_dir() + "/" + std::string(kScopeName); }
    std::string backups_dir() const { return install_root + "/backups"; }
    /// The directory of a package named by its full scoped name.
    std::string package_dir(std::string_view name) const { return modules_dir() + "/" + std::string(name); }
};

}  // namespace kestrine
