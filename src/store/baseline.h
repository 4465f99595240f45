// Baselines: each package's files as a change left them (path, type, size,
// SHA-256 of each regular file, target of each link), kept durably in the
// install root, so that verify can say whether the package is still what was
// installed.
#pragma once

#include "root/install_root.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrine {

/// Records the files of the package `name` as they are now, replacing its
/// earlier baseline; when the package is not there, its baseline is removed.
/// The number of entries recorded, or absent with `error` set.
std::optional<std::size_t> record_baseline(const Context& context, const std::string& name, int& error);

/// What differs between a package's files and its baseline, as paths
/// relative to the package directory. Directories are not listed: what
/// they held is.
struct BaselineComparison {
    std::vector<std::string> modified;  ///< other content, size, type or link target
    std::vector<std::string> missing;   ///< in the baseline, gone now
    std::vector<std::string> added;     ///< there now, not in the baseline
    std::size_t changed() const { return modified.size() + missing.size() + added.size(); }
};

/// Compares the package's files with its baseline; absent when it has none.
std::optional<BaselineComparison> compare_with_baseline(const Context& context, const std::string& name);

}  // namespace kestrine
