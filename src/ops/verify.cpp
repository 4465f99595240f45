#include "ops/verify.h"

#include "store/baseline.h"
#include "root/json_files.h"
#include "root/package_name.h"
#include "change/start.h"
#include "os/disk.h"
#include "os/files.h"
#include "os/sha256.h"
#include "ops/listing.h"
#include "base/text.h"
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {
namespace {

/// Opens the package's main file (main_file_path); links in it are followed
/// wherever they lead.
int open_main_file(int root_fd, const std::string& package_dir, const std::optional<std::string>& main) {
    if (main && contains_nul(*main)) {
        errno = ENOENT;
        return -1;
    }
    return open_for_reading_following(root_fd, package_dir + "/" + main_file_path(main));
}

VerifyResult outcome(const std::string& name, std::string version, bool dist_exists, const char* message) {
    return {name, std::move(version), false, dist_exists, std::nullopt, message};
}

}  // namespace

namespace {

/// Adds what the baseline says to a verify answer.
VerifyResult with_baseline(const Context& context, VerifyResult result) {
    if (result.packageName.empty() || !stays_inside(result.packageName)) return result;
    BaselineCheck check = check_baseline(context, result.packageName);
    if (check.state == BaselineCheck::State::None) return result;
    if (check.state == BaselineCheck::State::Unreadable) {
        // Never taken for a package without one: the answer and the log
        // say that nothing was compared, and why.
        KLOG(Warn, "Could not read the baseline of " + quote_client_text(result.packageName) + ", so nothing was compared",
             {{"file", check.file}, {"reason", check.reason}});
        result.baselineUnreadable = true;
        return result;
    }
    BaselineComparison& comparison = check.comparison;
    const auto first = [](std::vector<std::string>& paths) {
        if (paths.size() > kMaxListed) paths.resize(kMaxListed);
        return std::move(paths);
    };
    result.changed_files = comparison.changed();
    result.intact = *result.changed_files == 0;
    result.modified = first(comparison.modified);
    result.missing = first(comparison.missing);
    result.added = first(comparison.added);
    return result;
}

}  // namespace

RecordBaselineResult record_package_baseline(const Context& context, const std::string& name) {
    if (auto refused = refuse_package_name(name)) return {false, name, std::nullopt, std::move(*refused)};
    // Not while a change is under way on the same files.
    const InstallRootLock lock = lock_install_root(context);
    if (lock.interrupted()) return {false, name, std::nullopt, InstallRootLock::kInterruptedText};
    // What the baseline describes is on disk before it says so, on whatever
    // file system the package is linked in from, and on the install root's,
    // where the dependencies it loads are unpacked.
    if (const DirFd root(context.install_root); root) {
        const DirFd package(open_following(root.get(), "node_modules/" + name, O_RDONLY | O_DIRECTORY));
        struct stat at_root, at_package;
        const bool apart = package && ::fstat(root.get(), &at_root) == 0 && ::fstat(package.get(), &at_package) == 0 &&
                           at_root.st_dev != at_package.st_dev;
        int err = package ? context.disk->sync_file_system(package.get()) : 0;
        if (!err && apart) err = context.disk->sync_file_system(root.get());
        if (err) return {false, name, std::nullopt, "Could not record the baseline: " + os_error_text(err)};
    }
    // Asked for by an operator who takes the files as they are now: each
    // is read, none taken from what an earlier baseline knew of it.
    const DigestsBefore nothing_known;
    int error = 0;
    const auto files = record_baseline(context, name, error, &nothing_known);
    if (!files) {
        return {false, name, std::nullopt,
                error ? "Could not record the baseline: " + os_error_text(error) : "Package not found in node_modules"};
    }
    KLOG(Info, "Recorded the baseline of " + name, {{"files", std::to_string(*files)}});
    return {true, name, files, "Recorded the baseline of " + name + " (" + std::to_string(*files) + " entries)"};
}

namespace {

VerifyResult verify_layout(const Context& context, const std::string& name) {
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

}  // namespace

VerifyResult verify_package(const Context& context, const std::string& name) {
    return with_baseline(context, verify_layout(context, name));
}

}  // namespace kestrine
