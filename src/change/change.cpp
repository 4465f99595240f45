#include "change/change.h"

#include "base/notices.h"
#include "base/text.h"
#include "logging/logger.h"
#include "os/files.h"
#include "os/process.h"
#include "os/stop_signals.h"
#include "root/bun_files.h"
#include "root/installed_version.h"
#include "root/node_modules.h"
#include "root/package_name.h"
#include "store/backup.h"
#include "store/baseline.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

namespace kestrine {
namespace {

/// What bun says of lifecycle scripts it skipped is worth a warning.
void log_blocked_scripts(std::string_view out) {
    for (const std::string_view line : blocked_script_lines(out)) KLOG(Warn, decode_utf8_lossy(line));
}

/// "bun add was killed by signal 9 (SIGKILL)\n" for a run a signal ended.
std::string killed_line(const ChangeRun& change, int signo) {
    const char* abbrev = ::sigabbrev_np(signo);
    return "bun " + (change.args.empty() ? std::string() : change.args[0]) + " was killed by signal " + std::to_string(signo) +
           (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string()) + "\n";
}

/// Why a run that did not succeed failed. A run ended by a signal was ended
/// by the service itself once a second stop signal came (stop_signals.h).
ErrorKind failure_kind(const ProcessOutcome& run) {
    switch (run.kind) {
        case ProcessOutcome::Kind::Signaled: return must_end_child() ? ErrorKind::Stopped : ErrorKind::Killed;
        case ProcessOutcome::Kind::Exited: return classify_package_manager_error(run.err);
        default: return ErrorKind::Failed;
    }
}

/// `path`, relative to the directory of the package `name`, from the
/// install root ("../../dep/index.js" from @tavrin/agent is
/// "node_modules/dep/index.js").
std::string from_install_root(const std::string& name, const std::string& path) {
    std::vector<std::string> parts;
    const auto add = [&](const std::string& relative) {
        for (std::size_t from = 0; from <= relative.size();) {
            const std::size_t slash = std::min(relative.find('/', from), relative.size());
            const std::string part = relative.substr(from, slash - from);
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            from = slash + 1;
        }
    };
    add("node_modules/" + name);
    add(path);
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
    return joined;
}

/// The directory of the package a path below the install root lies in (the
/// one named after its last "node_modules/"), or empty.
std::string package_dir_of(const std::string& path) {
    std::size_t at = std::string::npos;
    for (std::size_t k = path.find("node_modules/"); k != std::string::npos; k = path.find("node_modules/", k + 1)) {
        if (k == 0 || path[k - 1] == '/') at = k;
    }
    if (at == std::string::npos) return {};
    const std::size_t start = at + std::strlen("node_modules/");
    std::size_t end = path.find('/', start);
    if (end != std::string::npos && path[start] == '@') end = path.find('/', end + 1);
    return end == std::string::npos ? std::string() : path.substr(0, end);
}

/// A change may replace a dependency other packages load too (a shared one
/// moved to another version, or now nested where it was hoisted). Their
/// baselines are recorded again when everything that differs from them lies
/// in dependencies the package manager replaced (their own manifests
/// differ as well); a package whose own files differ, or a dependency
/// changed in place, stays as its baseline says, so verify still shows it.
void record_dependents_again(const Context& context, const std::string& changed) {
    for (const std::string& name : modules_entries(context)) {
        // node_modules holds more than packages (".bin", scope directories).
        if (name == changed || !is_registry_package_name(name)) continue;
        // Most packages load nothing the change replaced: their manifests
        // tell, without hashing every file.
        if (!dependencies_replaced(context, name)) continue;
        BaselineCheck check = check_baseline(context, name);
        if (check.state != BaselineCheck::State::Compared || check.comparison.changed() == 0) continue;
        std::set<std::string> paths, dirs;
        bool own = false;
        for (const auto* list : {&check.comparison.modified, &check.comparison.missing, &check.comparison.added}) {
            for (const std::string& path : *list) {
                const std::string at_root = from_install_root(name, path);
                const std::string dir = package_dir_of(at_root);
                own = own || dir.empty() || dir == "node_modules/" + name;
                paths.insert(at_root);
                dirs.insert(dir);
            }
        }
        if (own || !std::all_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return paths.count(d + "/package.json") > 0; })) {
            continue;
        }
        std::string replaced;
        for (const std::string& d : dirs) replaced += (replaced.empty() ? "" : ", ") + d;
        int error = 0;
        if (record_baseline(context, name, error) || !error) {
            KLOG(Info, "Recorded the baseline of " + name + " again: the change of " + changed + " replaced dependencies it loads",
                 {{"dependencies", replaced}});
        } else {
            KLOG(Warn, "Could not record the baseline of " + name + " again after the change of " + changed +
                           " replaced dependencies it loads: " + os_error_text(error));
        }
    }
}

/// Removes a path below the install root: 0 or the errno.
int remove_below_root(const Context& context, const std::string& relative) {
    const std::size_t slash = relative.find_last_of('/');
    const DirFd dir(context.install_root + "/" + relative.substr(0, slash));
    if (!dir) return errno == ENOENT ? 0 : errno;
    return context.disk->remove(dir.get(), relative.substr(slash + 1));
}

}  // namespace

std::string close_change(const Context& context, const RootFiles* kept) {
    const DirFd root(context.install_root);
    if (root) {
        if (const int err = context.disk->sync_file_system(root.get())) return "could not sync the install root: " + os_error_text(err);
    }
    if (kept) {
        if (std::string why = kept->sync_where_linked(); !why.empty()) return why;
    }
    if (const int err = remove_journal(context)) return "could not remove the change journal: " + os_error_text(err);
    return {};
}

std::string commit_change(const Context& context, const ChangeIntent& intent, const RootFiles& kept, PendingBackup* staged) {
    if (auto* deferred = dynamic_cast<DeferredSyncs*>(context.disk)) return commit_change(context, *deferred, intent, kept, staged);
    DeferredSyncs deferred(*context.disk);
    Context through(context);
    through.disk = &deferred;
    return commit_change(through, deferred, intent, kept, staged);
}

std::string commit_change(const Context& context, DeferredSyncs& disk, const ChangeIntent& intent, const RootFiles& kept,
                          PendingBackup* staged, const DigestsBefore* digests) {
    // What the change leaves is written without a sync of its own, and two
    // barriers make it last: the first covers what the package manager
    // wrote (the install root's file system, and those of root files linked
    // in from elsewhere) and the records staged before it; the renames that
    // put the records in place come after it, so that a record never says a
    // change happened that a power loss could take back, and the second
    // barrier covers them. Until the journal is gone, a power loss at any
    // point is finished by the next start, which writes the records again.
    // One more barrier makes the journal's removal last.
    const DirFd root(context.install_root);
    if (!root) return "could not sync the install root: " + os_error_text(errno);
    disk.sync_file_system(root.get());
    if (std::string why = kept.sync_where_linked(&disk); !why.empty()) return why;
    // The record changes only when the change moved the declared version:
    // a reinstall of what is there keeps the record of the last real change.
    // A record, a kept lockfile or a baseline that cannot be written leaves
    // the journal, so that the next change writes them: a rollback must not
    // skip a version because its record was lost.
    const bool moved = intent.pending_backup && get_installed_version(context, intent.package) != intent.pending_backup;
    std::optional<PendingBackup> made;  // a record staged now, when none was before the run
    if (moved) {
        if (!staged) staged = &made.emplace(context, intent.package, *intent.pending_backup);
        if (const int err = keep_resolution(context, intent.package, *intent.pending_backup, kept)) {
            return "could not keep what resolved " + intent.package + "@" + *intent.pending_backup + ": " + os_error_text(err);
        }
    }
    // The package's files are hashed for its baseline while the first
    // barrier runs: the hashing reads what the barrier writes out.
    int synced = 0;
    std::thread first_barrier([&disk, &synced] { synced = disk.barrier(); });
    int error = 0;
    // What the change left is what verify compares with from now on.
    const bool recorded = record_baseline(context, intent.package, error, digests) || !error;
    first_barrier.join();
    if (synced) return "could not sync the install root: " + os_error_text(synced);
    if (!recorded) return "could not record the baseline of " + intent.package + ": " + os_error_text(error);
    if (moved) {
        if (const int err = staged->commit()) {
            return "could not write the backup record of " + intent.package + ": " + os_error_text(err);
        }
        KLOG(Debug, "Created backup for " + intent.package + "@" + *intent.pending_backup);
    } else if (staged) {
        if (const int err = staged->discard()) return "could not sync the backups directory: " + os_error_text(err);
    }
    // A change that changed nothing is not finished by the next start but
    // closed: its baseline's content lasts before its name does.
    if (!kept.changed() && (error = disk.barrier())) return "could not sync the install root: " + os_error_text(error);
    if (kept.changed()) record_dependents_again(context, intent.package);
    if ((error = disk.put_in_place()) || (error = disk.barrier())) {
        forget_stale_baseline(context, intent.package);
        return "could not put the records of the change in place: " + os_error_text(error);
    }
    // The journal goes last, and its removal lasts before the answer says
    // the change is over: here, or once for all the changes answered
    // together (a power loss before that barrier finds this change's
    // records in place, and the next start finishes it again).
    int err = remove_journal(context);
    if (!err) err = context.answered_together ? disk.hand_over(*context.answered_together) : disk.barrier();
    if (err) return "could not remove the change journal: " + os_error_text(err);
    return {};
}

std::optional<std::string> restore_root(const Context& context, const RootFiles& kept, const ChangeIntent& intent,
                                        int lock_fd) {
    const std::vector<std::string> half = half_written_entries(context);
    const bool moved = unpacked_version(context, intent.package) != intent.version_before;
    // What the change unpacked that was not there before: the package, and
    // what it pulled in (the re-sync leaves packages the lockfile does not
    // name where they are).
    const auto added = [&] {
        std::vector<std::string> names;
        if (!intent.modules_before) return names;
        for (const std::string& name : modules_entries(context)) {
            if (!std::binary_search(intent.modules_before->begin(), intent.modules_before->end(), name)) names.push_back(name);
        }
        return names;
    };
    if (!kept.changed() && !moved && half.empty() && added().empty()) return std::nullopt;
    std::string reason = kept.put_back();
    for (const std::string& path : half) {
        if (const int err = remove_below_root(context, path)) {
            reason += (reason.empty() ? "" : "; ") + std::string("could not remove ") + path + ": " + os_error_text(err);
        }
    }
    // With no manifest before the change (a first install into a fresh
    // root) there is nothing to re-sync with: what the run added goes below.
    if (reason.empty() && kept.manifest()) {
        // Not asked whether a run may start: putting the root back is part
        // of the change, so the first stop signal lets it finish; a second
        // ends it, and the journal stays for the next start.
        const ProcessOutcome sync =
            context.children->run({"bun", {"install", "--frozen-lockfile"}, context.install_root, lock_fd});
        if (!sync.succeeded()) reason = describe_failed_run("bun install --frozen-lockfile", sync);
    }
    if (reason.empty()) {
        // What the restored root files name stays: the re-sync may have put
        // back a declared package that was missing before the change.
        const DirFd root(context.install_root);
        const auto lockfile = root ? read_file_at(root.get(), "bun.lock", 256u << 20) : std::nullopt;
        std::vector<std::string> unpacked;
        for (std::string& name : added()) {
            const bool named = (lockfile && resolved_version(*lockfile, name)) || declared_range(context, name);
            if (!named) unpacked.push_back(std::move(name));
        }
        // Journals that did not note node_modules: at least the package of
        // the change, when nothing declared it and it was not there.
        if (!intent.modules_before && !intent.declared_before && !intent.version_before) unpacked = {intent.package};
        for (const std::string& name : unpacked) {
            if (const int err = remove_below_root(context, "node_modules/" + name)) {
                reason += (reason.empty() ? "" : "; ") + std::string("could not remove node_modules/") + name + ": " +
                          os_error_text(err);
            }
        }
    }
    return reason;
}

std::string AddOutcome::message() const {
    return std::string(kind == Kind::NotRun ? notices::kAddNotRun : notices::kAddFailed) + text;
}

AddOutcome run_change(const Context& context, ChangeRun change, const InstallRootLock& lock) {
    if (lock.interrupted()) {
        // A stop that came before any wait kept the change from starting.
        return {AddOutcome::Kind::NotRun, lock.wait_text(), false, lock.waited() ? ErrorKind::Locked : ErrorKind::Stopped};
    }
    if (!lock.error().empty()) return {AddOutcome::Kind::NotRun, lock.error(), false, ErrorKind::Failed};
    const RootFiles kept(context);
    if (!kept.error().empty()) return {AddOutcome::Kind::NotRun, kept.error(), false, ErrorKind::Failed};
    ChangeIntent& intent = change.intent;
    intent.declared_before = declared_range(context, intent.package);
    intent.version_before = unpacked_version(context, intent.package);
    intent.modules_before = modules_entries(context);
    // A missing install root cannot be run in; nothing is journaled there.
    const bool root_there = is_directory(context.install_root);
    // The journal and the records are written through one set of deferred
    // syncs, so that a few barriers make them last instead of a sync each.
    DeferredSyncs deferred(*context.disk);
    Context through(context);
    through.disk = &deferred;
    std::optional<ChangeJournal> journal;
    if (root_there) {
        journal.emplace(through, intent, kept);
        if (!journal->error().empty()) return {AddOutcome::Kind::NotRun, journal->error(), false, ErrorKind::Failed};
    }
    // The record the change will leave is staged before it runs: a change
    // whose record cannot be written does not start.
    std::optional<PendingBackup> record;
    if (root_there && intent.pending_backup) {
        if (const int err = record.emplace(through, intent.package, *intent.pending_backup).error()) {
            journal->remove();
            return {AddOutcome::Kind::NotRun, "could not stage the backup record of " + intent.package + ": " + os_error_text(err),
                    false, ErrorKind::Failed};
        }
    }
    // One barrier makes the copies, the journal and the staged record last;
    // then the journal takes its name, and one more barrier makes that last
    // before the package manager may change anything.
    if (root_there) {
        int err = deferred.barrier();
        if (!err) err = deferred.put_in_place();
        if (!err) err = deferred.barrier();
        if (err) {
            record.reset();
            journal->remove();
            return {AddOutcome::Kind::NotRun, "could not write the change journal: " + os_error_text(err), false, ErrorKind::Failed};
        }
    }
    std::string put_first_error = change.put_first ? change.put_first->put_back() : std::string();
    ProcessOutcome run;
    // What the package's baseline knows of digests is read while the
    // package manager runs, for recording the next one after it.
    std::optional<DigestsBefore> digests;
    std::jthread read_ahead;
    if (put_first_error.empty()) {
        read_ahead = std::jthread([&digests, &context, &intent] { digests = read_digests_before(context, intent.package); });
        run = context.children->run({"bun", change.args, context.install_root, lock.fd(), kChildOutputLimit,
                                     [&](long pid) {
                                         // Noted for a later service to end what is left of
                                         // the run should this one die; a power loss ends it
                                         // anyway, so no barrier is waited for.
                                         if (journal) journal->note_run(pid);
                                         deferred.put_in_place();
                                     }});
        read_ahead.join();
        log_blocked_scripts(run.out);
    } else {
        run.error = put_first_error;
    }
    const auto changed_now = [&] {
        return kept.changed() || unpacked_version(context, intent.package) != intent.version_before;
    };
    if (run.succeeded()) {
        if (!root_there) return {AddOutcome::Kind::Succeeded, {}, true};
        const bool changed = changed_now();
        if (std::string why = commit_change(through, deferred, intent, kept, record ? &*record : nullptr, digests ? &*digests : nullptr);
            !why.empty()) {
            // What the package manager did may not last a power loss: not a
            // success to answer; the journal stays, and the next change
            // finishes it.
            KLOG(Error, "The change could not be made durable: " + why);
            return {AddOutcome::Kind::Failed, "the change could not be made durable: " + why, changed, ErrorKind::RestoreFailed};
        }
        return {AddOutcome::Kind::Succeeded, {}, changed};
    }
    // "Failed to run" only when nothing ran: a run whose end could not be
    // waited for may have changed the root, and is put back like a failure.
    AddOutcome outcome{run.kind == ProcessOutcome::Kind::NotStarted ? AddOutcome::Kind::NotRun : AddOutcome::Kind::Failed,
                       run.kind == ProcessOutcome::Kind::NotStarted ? run.error
                       : run.kind == ProcessOutcome::Kind::Lost
                           ? describe_run("bun " + (change.args.empty() ? std::string() : change.args[0]), run) +
                                 (run.err.empty() ? "" : "\n" + decode_utf8_lossy(run.err))
                           : decode_utf8_lossy(run.err)};
    outcome.error_kind = failure_kind(run);
    if (run.kind == ProcessOutcome::Kind::Signaled) outcome.text = killed_line(change, run.code) + outcome.text;
    if (!root_there) {
        outcome.changed = is_directory(context.install_root);
        return outcome;
    }
    // The staged record goes before the journal does, so that no power loss
    // leaves it behind a change that is over.
    if (record) record->discard();
    const std::optional<std::string> restored = restore_root(context, kept, intent, lock.fd());
    std::string reason = restored.value_or("");
    // What was staged for the change and is gone now (the record, a backups
    // directory made for it) is gone for good before the journal is.
    if (reason.empty() && deferred.pending()) {
        if (const int err = deferred.barrier()) reason = "could not sync the install root: " + os_error_text(err);
    }
    if (reason.empty()) reason = close_change(context, &kept);
    if (!reason.empty()) {
        KLOG(Error, "The install root could not be restored after a failed run: " + reason);
        outcome.text += "; the install root could not be restored: " + reason;
        outcome.error_kind = ErrorKind::RestoreFailed;
    } else if (restored) {
        KLOG(Warn, "Restored the install root after a failed run");
    }
    outcome.changed = changed_now();
    return outcome;
}

AddOutcome run_bun_add(const Context& context, ChangeIntent intent, const std::string& package_argument,
                       const InstallRootLock& lock, bool exact) {
    return run_change(context,
                      {std::move(intent), exact ? std::vector<std::string>{"add", "--exact", package_argument}
                                                : std::vector<std::string>{"add", package_argument}},
                      lock);
}

}  // namespace kestrine
