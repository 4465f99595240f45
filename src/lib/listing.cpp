/*
 * Builds the inventory by reading the scope directory and, for each directory in it, the "version"
 * of its package.json. A manifest that cannot be used costs an entry its version, not its place in
 * the list.
 */
#include "lib/listing.h"

#include "lib/files.h"
#include "base/text.h"
#include "logging/logger.h"

#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace kestrine {

void to_json(nlohmann::json& j, const PackageInfo& p) {
    j = {{"name", p.name},
         {"version", p.version},
         {"installed", p.installed},
         {"service", p.service}};
}

std::string manifest_version(const std::optional<nlohmann::json>& manifest) {
    // A missing manifest, one that is not an object and a "version" that is not a string all end
    // in the same fallback.
    return (manifest ? string_member(*manifest, "version") : std::nullopt).value_or("unknown");
}

std::string manifest_version(const std::string& path) { return manifest_version(read_json_file(path)); }

std::vector<PackageInfo> list_packages(const Context& context) {
    const std::string scope = context.scope_dir();
    std::vector<PackageInfo> packages;
    if (!is_directory(scope)) {
        KLOG(Debug, "No @tavrin directory found at \"" + scope + "\"");
        return packages;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(scope.c_str()), ::closedir);
    if (!dir) return packages;
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        struct stat st;
        // Flag 0 follows links, so a link to a directory is listed and a broken one is skipped.
        if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string dir_name = decode_utf8_lossy(raw);
        PackageInfo info;
        info.name = std::string(kScopeName) + "/" + dir_name;
        // The path uses the raw bytes, not the decoded name: lossy decoding can change a name that
        // is not UTF-8, and the manifest would then not be found.
        info.version = manifest_version(scope + "/" + std::string(raw) + "/package.json");
        info.service = std::move(dir_name);
        packages.push_back(std::move(info));
    }
    return packages;
}

}  // namespace kestrine
