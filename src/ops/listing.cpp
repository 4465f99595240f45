/*
 * Builds the package inventory by reading the scope directory under the install root, without
 * running the package manager. Each listed entry keeps two spellings of its name: the raw bytes,
 * from which relative_dir() rebuilds the path for later lookups, and the lossily decoded text that
 * is shown. The version comes from the entry's own package.json through manifest_version().
 */
#include "ops/listing.h"

#include "root/json_files.h"
#include "os/files.h"
#include "base/text.h"
#include "logging/logger.h"

#include <dirent.h>
#include <sys/stat.h>

namespace kestrine {

std::string manifest_version(const std::optional<nlohmann::json>& manifest) {
    return (manifest ? string_member(*manifest, "version") : std::nullopt).value_or("unknown");
}

namespace {

/// The scope directory relative to the install root.
std::string scope_relative() { return "node_modules/" + std::string(kScopeName); }

}  // namespace

std::string PackageInfo::relative_dir() const { return scope_relative() + "/" + dir_name; }

std::vector<PackageInfo> list_packages(const Context& context) {
    std::vector<PackageInfo> packages;
    const DirFd root(context.install_root);
    // An install root that cannot be opened ends like a missing scope directory: with an empty
    // list.
    const DirStream dir = root ? open_dir_following(root.get(), scope_relative()) : DirStream(nullptr, ::closedir);
    if (!dir) {
        KLOG(Debug, "No @tavrin directory found at \"" + context.scope_dir() + "\"");
        return packages;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        PackageInfo info;
        info.dir_name = std::string(raw);
        // A directory entry is one; anything else is looked at where it
        // leads: a link to a package directory elsewhere is listed.
        struct stat st;
        // File systems that report DT_UNKNOWN also take the stat path, so their directories are
        // still found.
        if (entry->d_type != DT_DIR &&
            (!stat_following(root.get(), info.relative_dir(), st) || !S_ISDIR(st.st_mode))) {
            continue;
        }
        std::string shown = decode_utf8_lossy(raw);
        info.name = std::string(kScopeName) + "/" + shown;
        info.version = manifest_version(read_json_file_following(root.get(), info.relative_dir() + "/package.json"));
        info.service = std::move(shown);
        packages.push_back(std::move(info));
    }
    return packages;
}

}  // namespace kestrine
