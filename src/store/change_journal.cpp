/*
 * Keeps a durable record of the change under way in a root, in one directory under its state
 * directory, so that an interrupted change can be found and dealt with later. The ChangeJournal
 * constructor saves copies of the root files there and then journal.json, note_run adds the
 * process doing the work, and remove takes it all away. Afterwards find_journal reads the record
 * back, written_by_another_live_service tells whether its writer still runs, and
 * load_journal_copies loads the saved files. There is room for one journal per root: constructing
 * a new one deletes what is there, so find_journal must come first.
 */
#include "store/change_journal.h"

#include "base/text.h"
#include "root/json_files.h"
#include "root/package_name.h"
#include "os/disk.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {
namespace {

// Writer and reader share these names, so after renaming one, a journal already on disk would no
// longer be found.
constexpr const char* kChangeDirName = "change";
constexpr const char* kJournalName = "journal.json";
constexpr const char* kRunName = "run.json";

// Absent is written as null, which keeps it apart from a text that is present but empty.
nlohmann::json optional_text(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(); }

// A pid alone can be reused, so the start and boot values are kept beside it. identity_from must
// accept whatever this writes.
nlohmann::json identity_json(const ProcessIdentity& who) {
    return {{"pid", who.pid}, {"start", who.start}, {"boot", who.boot}};
}

// Absent unless all three members are there with the right types, so a half-readable identity
// never matches a process. A negative start is refused, while the 0 that this_service falls back
// to is accepted.
std::optional<ProcessIdentity> identity_from(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    const auto pid = doc.find("pid"), start = doc.find("start"), boot = doc.find("boot");
    if (pid == doc.end() || !pid->is_number_integer() || start == doc.end() || !start->is_number_unsigned() ||
        boot == doc.end() || !boot->is_string()) {
        return std::nullopt;
    }
    return ProcessIdentity{pid->get<long>(), start->get<unsigned long long>(), boot->get<std::string>()};
}

std::optional<std::string> optional_member(const nlohmann::json& doc, const char* name) {
    return string_member(doc, name);
}

/// The change directory in the open state directory `state`, never through
/// a link; -1 when it is not there.
int open_change_dir(int state) {
    return state < 0 ? -1 : ::openat(state, kChangeDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// For kind "install", package "lodash" and target "4.17.21" this gives "install of lodash
// 4.17.21"; an empty target leaves no trailing space.
std::string ChangeIntent::describe() const {
    return kind + " of " + package + (target.empty() ? "" : " " + target);
}

const ProcessIdentity& this_service() {
    // Worked out once per process, so the identity written in a journal equals the one compared
    // later. If the process cannot be identified, its start is 0.
    static const ProcessIdentity self = identify_process(::getpid()).value_or(ProcessIdentity{::getpid(), 0, boot_id()});
    return self;
}

// Failure is told through error_, not by an exception of its own, and the steps stop at the first
// one that fails.
ChangeJournal::ChangeJournal(const Context& context, const ChangeIntent& intent, const RootFiles& kept)
    : context_(context), state_(open_state_dir(context, "", true)) {
    int err = 0;
    // Also removes the half-made change directory, so that a change which could not be journalled
    // leaves nothing for find_journal to take up.
    const auto fail = [&](const std::string& what, int code) {
        error_ = "could not write the change journal: " + what + ": " + os_error_text(code);
        if (state_) context_.disk->remove(state_.get(), kChangeDirName);
    };
    if (!state_) { fail("could not open " + std::string(kStateDirName), errno); return; }
    // What an earlier change left was dealt with before this one began;
    // anything still there is nobody's.
    Disk& disk = *context.disk;
    disk.remove(state_.get(), kChangeDirName);
    if ((err = disk.make_dir(state_.get(), kChangeDirName, 0700))) { fail(kChangeDirName, err); return; }
    const DirFd change(open_change_dir(state_.get()));
    if (!change) { fail(kChangeDirName, errno); return; }
    // The copies go in before journal.json, which carries the description that save returns;
    // RootFiles::load needs it to read them back.
    const nlohmann::json files = kept.save(change.get(), err, &disk);
    if (err) { fail("the copies of the root files", err); return; }
    const nlohmann::json doc = {{"change", intent.kind},
                                {"package", intent.package},
                                {"target", intent.target},
                                {"declared_before", optional_text(intent.declared_before)},
                                {"version_before", optional_text(intent.version_before)},
                                {"pending_backup", optional_text(intent.pending_backup)},
                                {"modules_before", intent.modules_before ? nlohmann::json(*intent.modules_before)
                                                                         : nlohmann::json()},
                                {"service", identity_json(this_service())},
                                {"files", files}};
    // journal.json last: a change directory is a journal only once it holds
    // everything.
    if ((err = replace_file_atomically(disk, change.get(), kJournalName, doc.dump(2) + "\n", 0600))) { fail(kJournalName, err); return; }
    // The inner directory is synced first, for the entry of journal.json, then the state
    // directory, for the entry of the change directory itself.
    if ((err = disk.sync(change.get())) || (err = disk.sync(state_.get()))) { fail("sync", err); return; }
}

// Kept in a file of its own, so journal.json is not rewritten once complete. Does nothing when the
// process can no longer be identified.
void ChangeJournal::note_run(long pid) {
    if (!state_) return;
    const DirFd change(open_change_dir(state_.get()));
    const auto run = identify_process(pid);
    if (!change || !run) return;
    // A run not noted here is still found by the lock it holds.
    write_file_durably(*context_.disk, change.get(), kRunName, identity_json(*run).dump() + "\n", 0600);
}

int ChangeJournal::remove() { return remove_journal(context_); }

std::optional<FoundJournal> find_journal(const Context& context) {
    const DirFd state(open_state_dir(context, "", false));
    if (!state) return std::nullopt;
    const DirFd change(open_change_dir(state.get()));
    if (!change) return std::nullopt;
    FoundJournal found;
    struct stat st;
    // Only ENOENT means an unfinished journal. Any other failure goes on to the read below, and so
    // is reported as an unreadable journal instead of being passed over.
    if (::fstatat(change.get(), kJournalName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return found;
    found.complete = true;
    const auto doc = read_json_file_at(change.get(), kJournalName);
    const auto service = doc ? identity_from(doc->value("service", nlohmann::json())) : std::nullopt;
    const auto kind = doc ? optional_member(*doc, "change") : std::nullopt;
    const auto package = doc ? optional_member(*doc, "package") : std::nullopt;
    // These three are required; the other members may be missing without making the journal
    // unusable.
    if (!service || !kind || !package) {
        found.error = "the change journal .kestrine/change/journal.json cannot be read";
        return found;
    }
    // Recovery removes and re-syncs what the journal names: a name a request
    // could not have given names nothing of this root.
    if (!is_registry_package_name(*package)) {
        found.error = "the change journal .kestrine/change/journal.json names no package: " + quote_client_text(*package);
        return found;
    }
    found.service = *service;
    found.intent = {*kind,
                    *package,
                    optional_member(*doc, "target").value_or(""),
                    optional_member(*doc, "declared_before"),
                    optional_member(*doc, "version_before"),
                    optional_member(*doc, "pending_backup")};
    // A null or missing list leaves modules_before absent, which differs from an empty array,
    // meaning that there were no modules.
    if (const auto modules = doc->find("modules_before"); modules != doc->end() && modules->is_array()) {
        std::vector<std::string> names;
        for (const auto& name : *modules) {
            if (name.is_string()) names.push_back(name.get<std::string>());
        }
        std::sort(names.begin(), names.end());
        found.intent.modules_before = std::move(names);
    }
    found.files = doc->value("files", nlohmann::json());
    // A missing or unreadable run.json is no error: run just stays absent.
    if (const auto run = read_json_file_at(change.get(), kRunName)) found.run = identity_from(*run);
    return found;
}

// All three parts must match to count as this process. With pid 812 and start 5000 in the journal,
// a service that now has pid 812 but start 9000 is another one, and the answer then rests on
// is_running.
bool written_by_another_live_service(const FoundJournal& journal) {
    const ProcessIdentity& self = this_service();
    const bool is_self = journal.service.pid == self.pid && journal.service.start == self.start && journal.service.boot == self.boot;
    return !is_self && is_running(journal.service);
}

RootFiles load_journal_copies(const Context& context, const FoundJournal& journal) {
    const DirFd state(open_state_dir(context, "", false));
    const DirFd change(open_change_dir(state.get()));
    return RootFiles::load(context, change.get(), journal.files);
}

int remove_journal(const Context& context) {
    const DirFd state(open_state_dir(context, "", false));
    // No state directory means no journal, so removal has already succeeded; other failures to
    // open it are returned as errno codes.
    if (!state) return errno == ENOENT ? 0 : errno;
    const DirFd change(open_change_dir(state.get()));
    // journal.json first: a change directory without it is no journal.
    if (change && context.disk->remove(change.get(), kJournalName) == 0) context.disk->sync(change.get());
    // Only this result is returned: a failure to remove or sync journal.json above does not stop
    // the removal of the whole directory.
    return remove_durably(*context.disk, state.get(), kChangeDirName);
}

}  // namespace kestrine
