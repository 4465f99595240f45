// What a package-manager run rewrites in the install root, kept so that a
// run that fails can be undone.
#pragma once

#include "lib/files.h"
#include "lib/install_root.h"

#include <array>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrine {

/// Copies of the root manifest and the lockfile (text or binary form), taken
/// before a run. A file that was not there is remembered as not there.
class RootFiles {
public:
    /// Reads the files now. When one is there but cannot be read, error()
    /// says which and why, and nothing else of this copy may be relied on.
    explicit RootFiles(const Context& context);

    const std::string& error() const { return error_; }

    /// True when any file now differs from its copy, in content or in being
    /// there at all.
    bool changed() const;

    /// Puts every copy back (written beside, then renamed over) and removes
    /// the files that were not there. Empty, or the reason it failed.
    std::string put_back() const;

    /// The files kept, by their names in the install root.
    static constexpr std::array<const char*, 3> kNames = {"package.json", "bun.lock", "bun.lockb"};

private:
    struct Kept {
        std::optional<std::string> content;  ///< absent: the file was not there
        mode_t mode = 0644;
    };
    DirFd root_;  ///< the install root; not open when it did not exist
    std::array<Kept, kNames.size()> kept_;
    std::string error_;
};

}  // namespace kestrine
