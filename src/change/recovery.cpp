#include "change/recovery.h"

#include "base/text.h"
#include "store/backup.h"
#include "store/baseline.h"
#include "root/installed_version.h"
#include "root/json_files.h"
#include "change/change.h"
#include "root/root_trust.h"
#include "root/bun_files.h"
#include "root/node_modules.h"
#include "logging/logger.h"
#include "os/files.h"
#include "os/processes.h"
#include "os/stop_signals.h"
#include "base/notices.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrine {
namespace {

/// The service's own temporary files that a killed service left: staged
/// records and root files, and links being made again.
void remove_temporary_files(const Context& context) {
    for (const std::string& dir :
         {context.install_root, context.backups_dir(), context.install_root + "/" + kStateDirName + "/baselines"}) {
        const int fd = open_directory_nofollow(dir);
        if (fd < 0) continue;
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            // Only what the service's own writers leave: a file of another's
            // that merely looks temporary stays.
            const bool link_temp = std::any_of(RootFiles::kNames.begin(), RootFiles::kNames.end(), [&](const char* root_file) {
                const std::string prefix = "." + std::string(root_file) + ".link-";
                return name.starts_with(prefix) && name.size() > prefix.size() &&
                       name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
            });
            if (is_staged_file_name(name) || link_temp) names.emplace_back(name);
        }
        for (const std::string& name : names) ::unlinkat(::dirfd(listing), name.c_str(), 0);
        ::closedir(listing);
    }
}

/// The processes still running of the change that `journal` names.
std::vector<long> orphaned_run(const FoundJournal& journal, int lock_fd) {
    std::vector<long> pids;
    struct stat st;
    if (lock_fd >= 0 && ::fstat(lock_fd, &st) == 0) pids = processes_holding_flock(st.st_dev, st.st_ino);
    if (journal.run && journal.run->boot == boot_id()) {
        // The group's number is the leader's: while the leader runs it is
        // known by its start time; once it is gone, the number stays with
        // the group for as long as any member lives, and a member that
        // started before the run is not of it.
        const auto leader = read_proc_stat(journal.run->pid);
        if (!leader || leader->start == journal.run->start) {
            for (const long pid : group_members(journal.run->pid)) {
                const auto member = read_proc_stat(pid);
                if (member && member->start >= journal.run->start) pids.push_back(pid);
            }
        }
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

std::string describe_pids(const std::vector<long>& pids) {
    std::string text;
    for (const long pid : pids) {
        std::string comm = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        text += (text.empty() ? "" : ", ") + std::string("pid ") + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
    }
    return text;
}

void end_run_of(const FoundJournal& journal, int lock_fd) {
    const std::vector<long> pids = orphaned_run(journal, lock_fd);
    if (pids.empty()) return;
    KLOG(Warn, "Ending what is left of an interrupted change's run: " + describe_pids(pids),
         {{"change", journal.intent.describe()}});
    // A stopping service does not linger over them: they were being ended.
    end_processes(pids, std::chrono::seconds(5), [] { return !may_start_run(); });
}

/// Whether the change of `intent` completed, from the root as its run left
/// it: the root files are no longer the journal's copies (`kept`), the
/// lockfile and the root manifest say the same of the package, and
/// node_modules holds, whole, what they resolve it to; for a remove, that
/// is nothing unless another package still loads it. What shows it, or
/// absent.
std::optional<std::string> completed(const Context& context, const ChangeIntent& intent, const RootFiles& kept) {
    if (!kept.changed()) return std::nullopt;
    const DirFd root(context.install_root);
    const auto lockfile = root ? read_file_at(root.get(), "bun.lock", 256u << 20) : std::nullopt;
    const auto resolved = lockfile ? resolved_version(*lockfile, intent.package) : std::nullopt;
    // The package manager writes the lockfile before the manifest: both
    // must say the same, or the change stopped between them.
    const std::optional<std::string> declared = declared_range(context, intent.package);
    const bool agree = lockfile && lockfile_declared(*lockfile, intent.package) == declared;
    if (intent.kind != "remove") {
        if (resolved && agree && unpacked_whole(context, intent.package, *resolved)) return *resolved + " is unpacked";
        return std::nullopt;
    }
    // A manifest that cannot be read declares nothing, and proves nothing.
    const auto manifest = root ? read_json_file_following(root.get(), "package.json") : std::nullopt;
    if (!manifest || !manifest->is_object() || declared) return std::nullopt;
    if (!lockfile) {
        // The package manager deletes a lockfile left with nothing to lock.
        const auto deps = manifest->find("dependencies");
        const bool none_declared = deps == manifest->end() || (deps->is_object() && deps->empty());
        if (!kept.text_lockfile() || !none_declared) return std::nullopt;
    } else if (!agree) {
        return std::nullopt;
    }
    if (resolved) {
        if (unpacked_whole(context, intent.package, *resolved)) return *resolved + " stays unpacked for what loads it";
        return std::nullopt;
    }
    if (unpacked_version(context, intent.package) || !half_written_entries(context).empty()) return std::nullopt;
    return "it is gone from node_modules";
}

}  // namespace

void end_orphaned_run(const Context& context, int lock_fd) {
    const auto journal = find_journal(context);
    if (!journal || !journal->complete || written_by_another_live_service(*journal)) return;
    end_run_of(*journal, lock_fd);
}

std::optional<std::string> recover_interrupted_change(const Context& context, const InstallRootLock& lock) {
    // Without the lock nothing may be changed; the change says why itself.
    if (lock.interrupted() || !lock.error().empty()) return std::nullopt;
    const auto journal = find_journal(context);
    if (!journal) return std::nullopt;
    const auto fail = [&](const std::string& why) -> std::optional<std::string> {
        KLOG(Error, "Could not recover an interrupted change: " + why);
        return std::string(notices::kNeedsRecovery) + why;
    };
    if (!journal->complete) {
        // Cut short before its run started: nothing was changed, but what
        // the change staged before its journal took its name (the record it
        // would leave) may be there.
        remove_temporary_files(context);
        if (const int err = remove_journal(context)) return fail("could not remove the change journal: " + os_error_text(err));
        KLOG(Warn, "Recovered an interrupted change: a journal cut short before its run started, or while it was "
                   "being removed after the change, removed");
        return std::nullopt;
    }
    if (!journal->error.empty()) return fail(journal->error);
    const ChangeIntent& intent = journal->intent;
    if (written_by_another_live_service(*journal)) {
        return fail("the " + intent.describe() + " of pid " + std::to_string(journal->service.pid) + " is still under way");
    }
    end_run_of(*journal, lock.fd());
    remove_temporary_files(context);
    const RootFiles kept = load_journal_copies(context, *journal);
    if (!kept.error().empty()) return fail(kept.error());

    if (const auto how = completed(context, intent, kept)) {
        if (const std::string why = commit_change(context, intent, kept); !why.empty()) return fail(why);
        KLOG(Warn, "Recovered an interrupted change: " + intent.describe() + " completed (" + *how + ")");
        return std::nullopt;
    }
    if (const auto why = restore_root(context, kept, intent, lock.fd()); why && !why->empty()) {
        return fail("the " + intent.describe() + " could not be undone: " + *why);
    }
    if (const std::string why = close_change(context, &kept); !why.empty()) return fail(why);
    KLOG(Warn, "Recovered an interrupted change: " + intent.describe() + " undone");
    return std::nullopt;
}

}  // namespace kestrine
