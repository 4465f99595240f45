// What the package manager's own files and output say, as far as the
// service reads them: its text lockfile, the names it gives entries it has
// not finished moving, and what it prints of scripts it did not run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine {

/// The version the text lockfile `lockfile` resolves `name` to, or absent.
std::optional<std::string> resolved_version(const std::string& lockfile, const std::string& name);

/// The range the text lockfile `lockfile` records the root as declaring for
/// `name`, or absent.
std::optional<std::string> lockfile_declared(const std::string& lockfile, const std::string& name);

/// Whether an entry of node_modules is one the package manager left when it
/// was cut short while moving packages into place: the old copy moved
/// aside, or a new one not yet moved in.
bool is_half_written_name(std::string_view name);

/// The lines of the package manager's standard output that say it skipped
/// the lifecycle scripts of untrusted packages.
std::vector<std::string_view> blocked_script_lines(std::string_view out);

/// The packages a failed install names as not downloaded, sorted: for
/// "error: ConnectionRefused downloading tarball @tavrin/agent@1.0.0",
/// "@tavrin/agent@1.0.0". The package manager downloads only what its
/// cache lacks, several at once, reporting in no fixed order.
std::vector<std::string> tarballs_not_downloaded(std::string_view error_output);

}  // namespace kestrine
