// Baselines: each package's files as a change left them (path, type, size,
// SHA-256 of each regular file, target of each link), and those of the
// dependencies it loads from outside its own directory, kept durably in the
// install root, so that verify can say whether what the package runs is
// still what was installed.
#pragma once

#include "os/tree.h"
#include "root/install_root.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrine {

/// What a package's baseline tells of the digests of files hashed before:
/// a file whose identity it holds (TreeEntry::identity) is not read again
/// when the next baseline is recorded, since bun links the same files from
/// its cache whenever a package goes back to a version it had.
struct DigestsBefore {
    KnownDigests known;  ///< its files', its dependencies' and its earlier ones'
    /// Its files' and its dependencies' (identity, digest), which the next
    /// baseline keeps as its earlier ones.
    std::vector<std::pair<std::string, std::string>> files;
};

/// Reads what the baseline of `name` knows of digests (nothing when there
/// is none or it cannot be read): ahead of a change, while the package
/// manager runs, so that recording the baseline after it does not wait for
/// the reading.
DigestsBefore read_digests_before(const Context& context, const std::string& name);

/// Records the files of the package `name` as they are now, and those of
/// the dependencies it resolves to, replacing its earlier baseline; when the
/// package is not there, its baseline is removed. When the new baseline
/// cannot be written, the earlier one is removed too (logged at error level
/// when even that fails), so that verify never compares with a baseline of
/// files the package no longer has. A file the earlier baseline hashed with
/// the same identity is not read again (`read_ahead`: what it knows, read
/// already). The number of entries recorded, or absent with `error` set.
std::optional<std::size_t> record_baseline(const Context& context, const std::string& name, int& error,
                                           const DigestsBefore* read_ahead = nullptr);

/// Removes the baseline of `name` after its new one could not be written or
/// put in place, logging at error level when even that fails.
void forget_stale_baseline(const Context& context, const std::string& name);

/// What differs between a package's files and its baseline. A path in the
/// package directory is relative to it; a dependency's file outside it is
/// relative to it too, so it starts with "../" ("../../lodash/index.js" for
/// node_modules/lodash/index.js from @tavrin/NAME). Directories are not
/// listed: what they held is.
struct BaselineComparison {
    std::vector<std::string> modified;  ///< other content, size, type or link target
    std::vector<std::string> missing;   ///< in the baseline, gone now
    std::vector<std::string> added;     ///< there now, not in the baseline
    std::size_t changed() const { return modified.size() + missing.size() + added.size(); }
};

/// What was found when a package was compared with its baseline.
struct BaselineCheck {
    enum class State {
        None,        ///< no baseline recorded
        Unreadable,  ///< a baseline is there but could not be read: nothing compared
        Compared,
    };
    State state = State::None;
    std::string file;    ///< the baseline's path, for what is said about it
    std::string reason;  ///< Unreadable: why
    BaselineComparison comparison;  ///< Compared: what differs
};

/// Compares the package's files with its baseline.
BaselineCheck check_baseline(const Context& context, const std::string& name);

/// check_baseline's comparison; absent when there is none to compare with
/// or it cannot be read.
std::optional<BaselineComparison> compare_with_baseline(const Context& context, const std::string& name);

/// Whether the dependencies the package loads are no longer those its
/// baseline recorded: one resolved now or then and not both, or one whose
/// manifest differs. Only manifests are read, none of the other files; false
/// when there is no baseline with dependencies to go by.
bool dependencies_replaced(const Context& context, const std::string& name);

}  // namespace kestrine
