// Putting one package back as an earlier lockfile resolved it, into root
// files that have moved on since: the other packages stay as they are now.
//
// The text lockfile (bun.lock) is JSON with trailing commas. Its root's
// declared ranges are in workspaces[""], and "packages" maps a place in
// node_modules to what is there:
//   "@tavrin/agent": ["@tavrin/agent@1.0.0", "<tarball>", { "dependencies": {...} }, "sha512-..."],
//   "@tavrin/other/@tavrin/shared": ["@tavrin/shared@2.0.0", ...],
// The second key is a copy nested below @tavrin/other because the one at
// the top is another version. A package's dependency is found as node
// finds it: below the package's own place first, then below each place
// above it, then at the top. The package manager trusts these places as
// they are written (a frozen install checks the root's declared ranges,
// not whether a nested dependency still fits), so the merge keeps every
// dependency of the package resolving to exactly what it did before.
#pragma once

#include <optional>
#include <string>

namespace kestrine {

/// The root manifest and text lockfile, as text.
struct RootTexts {
    std::string manifest;
    std::string lockfile;
};

/// What merge_kept_package made, or why it could not.
struct PackageMerge {
    /// The root files to install from: the manifest and lockfile of now,
    /// with the package declared and resolved as in the kept ones.
    std::optional<RootTexts> merged;
    /// The version the kept lockfile resolves the package to.
    std::string version;
    /// Why there is no merge, when there is none.
    std::string why_not;
};

/// Merges into `now` the package `name` as `kept` declared and resolved
/// it: the manifest's "dependencies" entry and the lockfile's root range
/// become the kept range; the package's entry and every entry it pulled in
/// come from the kept lockfile, placed where they resolve for it as they
/// did then (nested below it where now another version is needed by
/// another package); entries now that nothing but the package's current
/// version needed are dropped. Everything else is kept byte for byte.
/// No merge when either text is malformed, when the root does not declare
/// the package now or did not then, when the lockfiles are of different
/// versions, or when another package needs the package's current version
/// where the root's own dependency is.
PackageMerge merge_kept_package(const std::string& name, const RootTexts& now, const RootTexts& kept);

}  // namespace kestrine
