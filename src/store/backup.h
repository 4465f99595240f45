// Backup records: each package's record remembers the version its last
// install replaced.
#pragma once

#include "os/files.h"
#include "root/install_root.h"
#include "root/lockfile_merge.h"
#include "root/root_files.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <optional>
#include <string>

namespace kestrine {

/// The file name of a package's records (its backup record, its baseline,
/// its kept lockfile's directory): "tavrin-NAME.json" for "@tavrin/NAME",
/// and for any other name "=" and the name with "@", "/" and "%" escaped as
/// %40, %2f and %25, so that no two names share a record.
std::string backup_file_name(const std::string& name);
std::string backup_file_path(const Context& context, const std::string& name);

/// The exact text of a record: four lines, two-space indent, no final line
/// feed.
std::string backup_record_text(const std::string& name, const std::string& version);

/// A record written beside its place before a package-manager run and put
/// in place only once the run is known to have changed the installed
/// version; dropped without commit(), it leaves the earlier record as it was.
class PendingBackup {
public:
    PendingBackup(const Context& context, const std::string& name, const std::string& version);
    ~PendingBackup();
    PendingBackup(const PendingBackup&) = delete;
    PendingBackup& operator=(const PendingBackup&) = delete;

    /// 0, or the errno of what failed while staging the record.
    int error() const { return error_ ? error_ : staged_ ? staged_->error() : EINVAL; }
    /// Puts the record in place: 0, or the errno of whatever failed, the
    /// writing beforehand included.
    int commit();
    /// Removes the staged record (and a backups directory made for it), so
    /// that nothing of it outlives a power loss once the change's journal is
    /// gone: 0 or the errno of the sync that failed. Done when dropped, too.
    int discard();

private:
    Disk& disk_;
    int root_fd_ = -1;
    bool made_dir_ = false;  ///< the backups directory was made for this record
    bool committed_ = false;
    bool discarded_ = false;
    int dir_fd_ = -1;
    int error_ = 0;
    std::optional<StagedFile> staged_;
};

/// Keeps beside the record what resolved `version`, the version it names:
/// the root files as they were before the change that replaced it
/// (`before`), and a digest of the root files as that change left them. A
/// rollback that finds the root files still as that change left them puts
/// these back and re-syncs node_modules from the package manager's cache,
/// without asking the registry. Whether that change left the package
/// undeclared (a remove) is kept too. 0 or the errno of what could not be
/// written.
int keep_resolution(const Context& context, const std::string& name, const std::string& version, const RootFiles& before);

/// What keep_resolution kept for `name` at `version`.
struct KeptResolution {
    RootFiles files;
    /// The root files are still as the change after it left them: the kept
    /// ones can be put back as they are.
    bool fits = false;
    /// The change that replaced the version removed the package.
    bool removed = false;
};
std::optional<KeptResolution> kept_resolution(const Context& context, const std::string& name, const std::string& version);

/// The version in the backup record of `name` when the change that wrote it
/// removed the package: what a rollback of a package the root no longer
/// declares puts back. Absent for any other record, and when there is none.
std::optional<std::string> removed_version(const Context& context, const std::string& name);

/// The root files as they are now with the root manifest and the text
/// lockfile replaced by `texts` (modes and links as they are now), for a
/// change to put in place first (ChangeRun::put_first). Absent with `error`
/// set when the root has a binary lockfile or lacks either file, or they
/// could not be read.
std::optional<RootFiles> root_files_with(const Context& context, const RootTexts& texts, std::string& error);

/// Writes the record of `name` at once; true when it was written completely.
/// Never leaves a partial record: the old one stays until the new one is
/// whole.
bool write_backup(const Context& context, const std::string& name, const std::string& version);

/// The record's "version", or absent; also absent when the record names
/// another package in its "package" member.
std::optional<std::string> read_backup_version(const Context& context, const std::string& name);

}  // namespace kestrine
