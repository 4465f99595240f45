// What a package-manager run rewrites in the install root, kept so that a
// run that fails can be undone.
#pragma once

#include "os/files.h"
#include "root/install_root.h"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrine {

/// Copies of the root manifest and the lockfile (text or binary form), taken
/// before a run. A file that was not there is remembered as not there.
///
/// A root file may be a symbolic link to a file kept elsewhere (by
/// configuration management, say). The package manager writes the manifest
/// through such a link and may replace a linked lockfile with a plain file,
/// so a linked file is kept as its link and its target: putting it back
/// writes the target and links the name to it again (the way there was
/// checked before, see root_trust.h).
class RootFiles {
public:
    /// Reads the files now. When one is there but cannot be read or kept,
    /// error() says which and why, and nothing else of this copy may be
    /// relied on.
    explicit RootFiles(const Context& context);

    const std::string& error() const { return error_; }

    /// True when any file now differs from its copy, in content, in being
    /// there at all, or in being the same link.
    bool changed() const;

    /// Puts every copy back (written beside, then renamed over) and removes
    /// the files that were not there. Empty, or the reason it failed.
    std::string put_back() const;

    /// Syncs the file system of each root file linked in from elsewhere
    /// (where its content and its directory live) that a sync of the
    /// install root's own does not reach, through `disk` when given (a
    /// DeferredSyncs, say) instead of the root's own. "" or why it could not.
    std::string sync_where_linked(Disk* disk = nullptr) const;

    /// Writes the copies into the open directory `dir_fd` under their own
    /// names, each synced (the directory is the caller's to sync), and
    /// returns what load() needs besides: which were there, their modes and
    /// links. 0 or the errno in `error`. Written through `disk` when given.
    nlohmann::json save(int dir_fd, int& error, Disk* disk = nullptr) const;
    /// The copies that save() wrote into `dir_fd`, as the root files of
    /// `context`; a linked file's target is found again from its link text.
    /// error() says what could not be read.
    static RootFiles load(const Context& context, int dir_fd, const nlohmann::json& saved);

    /// Replaces the copies of the root manifest and the text lockfile with
    /// `manifest` and `text_lockfile`, modes and links kept: root files for
    /// a change to put in place first. Empty, or why not (with nothing
    /// replaced): only a root with both and no binary lockfile takes them.
    std::string replace_texts(std::string manifest, std::string text_lockfile);

    /// Whether a lockfile (text or binary) was kept: without one there is
    /// nothing to re-sync node_modules with.
    bool has_lockfile() const { return kept_[1].content || kept_[2].content; }
    /// The kept root manifest, when there was one.
    const std::optional<std::string>& manifest() const { return kept_[0].content; }
    /// The kept text lockfile, when there was one.
    const std::optional<std::string>& text_lockfile() const { return kept_[1].content; }

    /// A digest of the root files as they are now (each one's presence and
    /// content): equal digests, equal files.
    static std::string digest_now(const Context& context);

    /// The files kept, by their names in the install root.
    static constexpr std::array<const char*, 3> kNames = {"package.json", "bun.lock", "bun.lockb"};

private:
    RootFiles(DirFd root, Disk& disk) : root_(std::move(root)), disk_(&disk) {}
    /// Finds where the link `name`, which says `text`, leads, resolving
    /// `path` from the install root: false with error_ set when it cannot.
    bool resolve_link(std::size_t i, std::string text, const std::string& path);

    /// Where a linked root file's content lives.
    struct LinkTarget {
        std::string link_text;  ///< what the link in the install root says
        std::string path;       ///< where it leads, links resolved
        std::shared_ptr<DirFd> dir;  ///< the target's directory
        std::string name;       ///< the target's name in it
    };
    struct Kept {
        std::optional<std::string> content;  ///< absent: the file was not there
        mode_t mode = 0644;
        std::optional<LinkTarget> link;
    };
    /// The file `name` as it is now, following its link when it was one.
    std::optional<std::string> read_now(std::size_t i, int& error) const;

    DirFd root_;  ///< the install root; not open when it did not exist
    Disk* disk_;
    std::array<Kept, kNames.size()> kept_;
    std::string error_;
};

}  // namespace kestrine
