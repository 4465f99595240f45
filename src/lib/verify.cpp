#include "lib/verify.h"

#include "lib/json_files.h"
#include "os/files.h"
#include "os/sha256.h"
#include "lib/listing.h"
#include "base/text.h"
#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrine {
namespace {

/// Opens the package's main file: the manifest's "main" when it is a path
/// inside the package by its words (not absolute, no ".."), else
/// dist/index.js. Links in it are followed wherever they lead.
int open_main_file(int root_fd, const std::string& package_dir, const std::optional<std::string>& main) {
    if (main && contains_nul(*main)) {
        errno = ENOENT;
        return -1;
    }
    return open_for_reading_following(root_fd, package_dir + "/" + (main && stays_inside(*main) ? *main : "dist/index.js"));
}

VerifyResult outcome(const std::string& name, std::string version, bool dist_exists, const char* message) {
    return {name, std::move(version), false, dist_exists, std::nullopt, message};
}

}  // namespace

void to_json(nlohmann::json& j, const VerifyResult& v) {
    j = {{"packageName", v.packageName},
         {"version", v.version},
         {"success", v.success},
         {"distExists", v.distExists},
         {"checksum", v.checksum},
         {"message", v.message}};
}

bool stays_inside(const std::string& relative) {
    if (relative.starts_with('/')) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (relative.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) {
            return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

VerifyResult verify_package(const Context& context, const std::string& name) {
    KLOG(Info, "Verifying package: " + quote_client_text(name));
    // A name that is absolute or climbs with ".." names no package; any
    // other is looked up from the install root, links followed.
    if (!stays_inside(name)) return outcome(name, "unknown", false, "Package not found in node_modules");
    const DirFd root(context.install_root);
    const std::string package_dir = "node_modules/" + name;
    struct stat st;
    // Any kind of entry counts as there; a file in place of the package
    // then has neither a manifest nor a dist.
    if (!root || !stat_following(root.get(), package_dir, st)) {
        return outcome(name, "unknown", false, "Package not found in node_modules");
    }

    const auto manifest = read_json_file_following(root.get(), package_dir + "/package.json");
    std::string version = manifest_version(manifest);

    if (!stat_following(root.get(), package_dir + "/dist", st) || !S_ISDIR(st.st_mode)) {
        return outcome(name, std::move(version), false, "dist/ directory not found");
    }

    const auto main = manifest ? string_member(*manifest, "main") : std::nullopt;
    const int fd = open_main_file(root.get(), package_dir, main);
    // A main file that is not there (missing, a broken link, a link the
    // kernel will not follow) has no checksum; one that is there but cannot
    // be read is logged.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)) {
        return outcome(name, std::move(version), true, "Package exists but checksum could not be calculated");
    }
    int error = errno;
    auto checksum = fd < 0 ? std::nullopt : sha256_descriptor(fd, error);
    if (!checksum) {
        KLOG(Error, "Failed to read main file for checksum: " + os_error_text(error));
        return outcome(name, std::move(version), true, "Package exists but checksum could not be calculated");
    }
    return {name, std::move(version), true, true, std::move(checksum), "Package verified successfully"};
}

}  // namespace kestrine
