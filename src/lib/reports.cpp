/*
 * Builds two listings of the installed packages, one with bundle sizes and one with install times,
 * and turns their rows into JSON. Each listing walks the result of its own list_packages call,
 * skips entries not marked installed and moves the name and version into its row. The size listing
 * falls back from dist to src to the whole package, while the info listing looks at dist alone.
 */
#include "lib/reports.h"

#include "lib/dir_size.h"
#include "lib/files.h"
#include "lib/listing.h"
#include "base/text.h"
#include "lib/time_format.h"
#include "logging/logger.h"

#include <dirent.h>
#include <memory>

namespace kestrine {
namespace {

/// Whether the directory holds an entry named "*.ts" without "target" in
/// its name; only the first such entry matters, so the scan stops there.
bool has_typescript_entry(const std::string& dir_path) {
    // Closes the directory on every return. The deleter is not called for a null pointer, so a
    // failed opendir just counts as no match.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string name = decode_utf8_lossy(raw);
        // "index.d.ts" matches and "target.ts" does not. The entry's type is not checked, so a
        // directory named "x.ts" matches too.
        if (name.ends_with(".ts") && name.find("target") == std::string::npos) return true;
    }
    return false;
}

// Existence decides, not size: an empty dist still ends the search and src is not tried. With
// neither there, the whole package directory is measured if it directly holds a TypeScript entry;
// otherwise the result is a default DirSize.
DirSize measure_bundle(const std::string& package_dir) {
    for (const char* candidate : {"/dist", "/src"}) {
        const std::string path = package_dir + candidate;
        if (path_exists(path)) return calculate_dir_size(path);
    }
    return has_typescript_entry(package_dir) ? calculate_dir_size(package_dir) : DirSize{};
}

}  // namespace

void to_json(nlohmann::json& j, const BundleSize& b) {
    j = {{"packageName", b.packageName}, {"version", b.version}, {"distSizeBytes", b.distSizeBytes}, {"fileCount", b.fileCount}};
}

void to_json(nlohmann::json& j, const InstalledPackageInfo& i) {
    j = {{"packageName", i.packageName},
         {"version", i.version},
         {"distSizeBytes", i.distSizeBytes},
         {"installedAt", i.installedAt}};
}

std::vector<BundleSize> bundle_sizes(const Context& context) {
    KLOG(Info, "Getting bundle sizes for @tavrin packages");
    std::vector<BundleSize> sizes;
    for (PackageInfo& package : list_packages(context)) {
        if (!package.installed) continue;
        // Must come before the push_back, which moves the name away.
        const DirSize size = measure_bundle(context.package_dir(package.name));
        sizes.push_back({std::move(package.name), std::move(package.version), size.bytes, size.files});
    }
    return sizes;
}

std::vector<InstalledPackageInfo> installed_info(const Context& context) {
    KLOG(Info, "Getting installed package info");
    std::vector<InstalledPackageInfo> infos;
    for (PackageInfo& package : list_packages(context)) {
        if (!package.installed) continue;
        const std::string dir = context.package_dir(package.name);
        InstalledPackageInfo info{std::move(package.name), std::move(package.version), std::nullopt, std::nullopt};
        const std::string dist = dir + "/dist";
        // Without a dist the size stays absent, which keeps "no dist" apart from a dist of 0
        // bytes.
        if (path_exists(dist)) info.distSizeBytes = calculate_dir_size(dist).bytes;
        struct stat st;
        // The manifest's modification time serves as the install time, so a later write to
        // package.json moves it. If the stat fails, the time stays absent.
        if (stat_path(dir + "/package.json", st)) {
            info.installedAt = format_rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

}  // namespace kestrine
