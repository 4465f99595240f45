#include "store/backup.h"

#include "store/change_journal.h"
#include "root/installed_version.h"
#include "root/json_files.h"
#include "os/disk.h"
#include "os/files.h"
#include "store/state_dir.h"
#include "base/text.h"
#include "logging/logger.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {


std::string backup_file_name(const std::string& name) {
    // The scope's own packages keep the names their records have always had.
    const std::string scope = std::string(kScopeName) + "/";
    const std::string_view rest = std::string_view(name).substr(name.starts_with(scope) ? scope.size() : 0);
    if (name.starts_with(scope) && !rest.empty() && rest.find_first_of("@/%") == std::string_view::npos) {
        return std::string(kScopeName).substr(1) + "-" + std::string(rest) + ".json";
    }
    // Any other name is spelled out whole behind "=", which no name of the
    // scope can begin with, with "@", "/" and "%" escaped: two names never
    // share one record.
    std::string file = "=";
    for (const char c : name) {
        if (c == '@') file += "%40";
        else if (c == '/') file += "%2f";
        else if (c == '%') file += "%25";
        else file.push_back(c);
    }
    return file + ".json";
}

std::string backup_file_path(const Context& context, const std::string& name) {
    return context.backups_dir() + "/" + backup_file_name(name);
}

std::string backup_record_text(const std::string& name, const std::string& version) {
    // Bytes that are not UTF-8 are replaced, never a reason to fail.
    const auto quoted = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "{\n  \"package\": " + quoted(name) + ",\n  \"version\": " + quoted(version) + "\n}";
}

// The backups directory is opened without following a link, and records are
// named relative to it: a "backups" that is a symbolic link is no place to
// write as root, nor a place to read a record from.
PendingBackup::PendingBackup(const Context& context, const std::string& name, const std::string& version)
    : disk_(*context.disk) {
    // A backups directory made here lasts a power loss with the record in
    // it; a failure shows in the open below.
    root_fd_ = open_directory_nofollow(context.install_root);
    if (root_fd_ >= 0 && !is_directory(context.backups_dir())) {
        made_dir_ = make_dir_durably(disk_, root_fd_, "backups", 0755) == 0;
    }
    dir_fd_ = open_directory_nofollow(context.backups_dir());
    if (dir_fd_ < 0) {
        error_ = errno;
        return;
    }
    staged_.emplace(*context.disk, dir_fd_, backup_file_name(name), backup_record_text(name, version));
}

PendingBackup::~PendingBackup() {
    if (!committed_) discard();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    if (root_fd_ >= 0) ::close(root_fd_);
}

int PendingBackup::discard() {
    if (committed_ || discarded_) return 0;
    discarded_ = true;
    int err = 0;
    if (staged_) {
        staged_.reset();  // removes the staged record
        if (dir_fd_ >= 0) err = disk_.sync(dir_fd_);
    }
    // A change that records nothing leaves no backups directory behind.
    if (made_dir_ && ::unlinkat(root_fd_, "backups", AT_REMOVEDIR) == 0) {
        const int synced = disk_.sync(root_fd_);
        if (!err) err = synced;
    }
    return err;
}

int PendingBackup::commit() {
    if (error_) return error_;
    if (!staged_) return EINVAL;  // discarded
    if (const int err = staged_->commit()) return err;
    committed_ = true;
    return disk_.sync(dir_fd_);
}

namespace {

constexpr const char* kResolvedDirName = "resolved";
constexpr const char* kResolutionName = "resolution.json";

/// The directory that keeps what resolved the recorded version of `name`,
/// below the service's own directory; opened (made when `create`) without
/// following links. -1 when it cannot be.
int open_resolution_dir(const Context& context, const std::string& name, bool create) {
    const int dir = open_state_dir(context, kResolvedDirName, create);
    if (dir < 0) return -1;
    std::string stem = backup_file_name(name);
    stem.resize(stem.size() - 5);  // ".json"
    if (create) {
        context.disk->remove(dir, stem);
        make_dir_durably(*context.disk, dir, stem);
    }
    const int fd = ::openat(dir, stem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    return fd;
}

/// What keep_resolution wrote for `name` at `version`, read from its open
/// directory `dir`; absent when it is of another package or version.
std::optional<nlohmann::json> resolution_doc(int dir, const std::string& name, const std::string& version) {
    auto doc = read_json_file_at(dir, kResolutionName);
    if (!doc || string_member(*doc, "package") != name || string_member(*doc, "version") != version) return std::nullopt;
    return doc;
}

/// Whether a kept resolution says its change removed the package.
bool says_removed(const nlohmann::json& doc) {
    const auto removed = doc.find("removed");
    return removed != doc.end() && removed->is_boolean() && removed->get<bool>();
}

}  // namespace

int keep_resolution(const Context& context, const std::string& name, const std::string& version, const RootFiles& before) {
    const DirFd dir(open_resolution_dir(context, name, true));
    int err = dir ? 0 : errno;
    nlohmann::json files;
    if (!err) files = before.save(dir.get(), err, context.disk);
    const std::string after = err ? std::string() : RootFiles::digest_now(context);
    if (!err && after.empty()) err = EIO;
    if (!err) {
        // Kept once the change is over: a package the root no longer
        // declares was removed by it.
        const bool removed = !declared_range(context, name);
        const nlohmann::json doc = {
            {"package", name}, {"version", version}, {"after", after}, {"files", files}, {"removed", removed}};
        err = write_file_durably(*context.disk, dir.get(), kResolutionName, doc.dump(2) + "\n", 0600);
    }
    return err;
}

std::optional<KeptResolution> kept_resolution(const Context& context, const std::string& name, const std::string& version) {
    const DirFd dir(open_resolution_dir(context, name, false));
    if (!dir) return std::nullopt;
    const auto doc = resolution_doc(dir.get(), name, version);
    if (!doc) return std::nullopt;
    RootFiles files = RootFiles::load(context, dir.get(), doc->value("files", nlohmann::json()));
    if (!files.error().empty()) return std::nullopt;
    const auto after = string_member(*doc, "after");
    const bool fits = after && *after == RootFiles::digest_now(context);
    return KeptResolution{std::move(files), fits, says_removed(*doc)};
}

std::optional<std::string> removed_version(const Context& context, const std::string& name) {
    const std::optional<std::string> version = read_backup_version(context, name);
    if (!version) return std::nullopt;
    const DirFd dir(open_resolution_dir(context, name, false));
    const auto doc = dir ? resolution_doc(dir.get(), name, *version) : std::nullopt;
    return doc && says_removed(*doc) ? version : std::nullopt;
}

std::optional<RootFiles> root_files_with(const Context& context, const RootTexts& texts, std::string& error) {
    std::optional<RootFiles> files(std::in_place, context);
    error = files->replace_texts(texts.manifest, texts.lockfile);
    if (!error.empty()) files.reset();
    return files;
}

bool write_backup(const Context& context, const std::string& name, const std::string& version) {
    return PendingBackup(context, name, version).commit() == 0;
}

std::optional<std::string> read_backup_version(const Context& context, const std::string& name) {
    const int dir = open_directory_nofollow(context.backups_dir());
    if (dir < 0) return std::nullopt;
    errno = 0;
    const auto doc = read_json_file_at(dir, backup_file_name(name));
    const int read_error = errno;
    ::close(dir);
    if (!doc) {
        // A record that is there but cannot be read is not the same as none:
        // the answer stays "No backup found", and the log says why.
        if (read_error != ENOENT) {
            KLOG(Warn, "The backup record of " + name + " is unreadable: " +
                           (read_error ? os_error_text(read_error) : std::string("not a JSON record")),
                 {{"record", backup_file_path(context, name)}});
        }
        return std::nullopt;
    }
    // Different names share one file name; a record that says it belongs to
    // another package is not this one's backup.
    const auto package = doc->is_object() ? doc->find("package") : doc->end();
    if (doc->is_object() && package != doc->end() && *package != name) return std::nullopt;
    return string_member(*doc, "version");
}

}  // namespace kestrine
