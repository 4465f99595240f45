// The change journal: what a package-manager run is about to change, written
// and synced before the run starts and removed as the last step before the
// answer, so that a change cut short by a crash, a SIGKILL or a power loss
// is found, and finished or undone, by the next service to start.
//
// It lives in the install root, in the service's own directory:
//   .kestrine/change/journal.json   what the change is and who made it
//   .kestrine/change/run.json       the run's process group, once it runs
//   .kestrine/change/package.json, bun.lock, bun.lockb
//                                   the root files as they were
// A change directory without journal.json was cut short before its run
// started.
#pragma once

#include "root/install_root.h"
#include "root/root_files.h"
#include "store/state_dir.h"
#include "os/files.h"
#include "os/processes.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrine {

/// What a change is about to do, as the journal keeps it.
struct ChangeIntent {
    std::string kind;     ///< "install", "update", "rollback" or "remove"
    std::string package;  ///< the package's full name
    std::string target;   ///< what was asked for: a version, "latest"
    std::optional<std::string> declared_before = std::nullopt;  ///< the range declared before
    std::optional<std::string> version_before = std::nullopt;   ///< the version unpacked before
    /// The version the backup record is to say once the change moved the
    /// declared version (install).
    std::optional<std::string> pending_backup = std::nullopt;
    /// What node_modules held before (its entries, and the scope's as
    /// "@tavrin/NAME"): whatever a change that is undone added besides
    /// goes. Absent in journals that did not note it.
    std::optional<std::vector<std::string>> modules_before = std::nullopt;

    /// "install of @tavrin/agent 2.0.0", for log lines.
    std::string describe() const;
};

/// A journal written for a change now under way.
class ChangeJournal {
public:
    /// Writes and syncs the journal of `intent` with the copies `kept`,
    /// made by this service. error() says what failed (then nothing is
    /// left behind, and the change must not start).
    ChangeJournal(const Context& context, const ChangeIntent& intent, const RootFiles& kept);
    ~ChangeJournal() = default;
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;

    const std::string& error() const { return error_; }

    /// Notes, synced, the process group of the run that just started, so
    /// that a later service can end what is left of it.
    void note_run(long pid);

    /// Removes the journal: the change is over. 0 or the errno.
    int remove();

private:
    const Context& context_;
    DirFd state_;
    std::string error_;
};

/// A journal found in the install root.
struct FoundJournal {
    /// False when the change directory is there without journal.json: the
    /// change was cut short before its run started.
    bool complete = false;
    ChangeIntent intent;
    ProcessIdentity service;  ///< the service that wrote it
    std::optional<ProcessIdentity> run;  ///< the run's group leader
    nlohmann::json files;     ///< what RootFiles::load needs
    std::string error;        ///< why it could not be read, when it could not
};

/// The journal left in the install root, when there is one.
std::optional<FoundJournal> find_journal(const Context& context);

/// Whether the journal was written by a service that is still running and
/// is not this one: its change is under way, not interrupted.
bool written_by_another_live_service(const FoundJournal& journal);

/// The RootFiles copies the journal holds.
RootFiles load_journal_copies(const Context& context, const FoundJournal& journal);

/// Removes the change directory, whatever is in it, and syncs its parent.
int remove_journal(const Context& context);

/// This service's identity, as journals name it.
const ProcessIdentity& this_service();

}  // namespace kestrine
