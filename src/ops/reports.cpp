/*
 * Produces two reports by walking list_packages() and measuring each package relative to one
 * descriptor of the install root. bundle_sizes() falls back from one directory to another until it
 * finds something to measure, while installed_info() looks at "dist" alone and leaves a field
 * absent when its source is missing. Both take the names and versions out of the listing's
 * temporary entries by move.
 */
#include "ops/reports.h"

#include "os/dir_size.h"
#include "os/files.h"
#include "ops/listing.h"
#include "base/text.h"
#include "base/time_format.h"
#include "logging/logger.h"

#include <dirent.h>

namespace kestrine {
namespace {

/// Whether the directory holds an entry named "*.ts" without "target" in
/// its name; only the first such entry matters, so the scan stops there.
bool has_typescript_entry(int root_fd, const std::string& relative) {
    const DirStream dir = open_dir_following(root_fd, relative);
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string name = decode_utf8_lossy(raw);
        // "index.ts" and "index.d.ts" both count; "target.ts" does not.
        if (name.ends_with(".ts") && name.find("target") == std::string::npos) return true;
    }
    return false;
}

/// Everything is looked up from the install root by the directory's own
/// bytes, links followed.
DirSize measure_bundle(int root_fd, const std::string& package_dir) {
    struct stat st;
    // The first candidate that exists decides, whatever it holds: with an empty "dist" beside a
    // full "src", "src" is not measured.
    for (const char* candidate : {"/dist", "/src"}) {
        const std::string relative = package_dir + candidate;
        if (stat_following(root_fd, relative, st)) return calculate_dir_size(root_fd, relative);
    }
    // Without such an entry the size stays at DirSize's defaults, and the package still gets its
    // row.
    return has_typescript_entry(root_fd, package_dir) ? calculate_dir_size(root_fd, package_dir) : DirSize{};
}

}  // namespace

std::vector<BundleSize> bundle_sizes(const Context& context) {
    KLOG(Info, "Getting bundle sizes for @tavrin packages");
    std::vector<BundleSize> sizes;
    const DirFd root(context.install_root);
    for (PackageInfo& package : list_packages(context)) {
        if (!package.installed) continue;
        // The path is built from dir_name, because the displayed name may have lost bytes to
        // U+FFFD and would then not lead back to the directory.
        const DirSize size = measure_bundle(root.get(), package.relative_dir());
        sizes.push_back({std::move(package.name), std::move(package.version), size.bytes, size.files});
    }
    return sizes;
}

std::vector<InstalledPackageInfo> installed_info(const Context& context) {
    KLOG(Info, "Getting installed package info");
    std::vector<InstalledPackageInfo> infos;
    const DirFd root(context.install_root);
    for (PackageInfo& package : list_packages(context)) {
        if (!package.installed) continue;
        const std::string dir = package.relative_dir();
        InstalledPackageInfo info{std::move(package.name), std::move(package.version), std::nullopt, std::nullopt};
        const std::string dist = dir + "/dist";
        struct stat st;
        if (stat_following(root.get(), dist, st)) info.distSizeBytes = calculate_dir_size(root.get(), dist).bytes;
        // This overwrites the st filled for "dist", so the time below is the manifest's own.
        if (stat_following(root.get(), dir + "/package.json", st)) {
            info.installedAt = format_rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

}  // namespace kestrine
