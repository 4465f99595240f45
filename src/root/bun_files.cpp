/*
 * Pulls single facts out of package-manager text by plain substring search, without parsing it as
 * JSON. Two functions look a package up in the text lockfile, one recognises leftover entry names,
 * and two filter printed output line by line. They share no state and open no files, working on
 * the text the caller passes in.
 */
#include "root/bun_files.h"

#include "base/text.h"

#include <algorithm>

namespace kestrine {

std::optional<std::string> resolved_version(const std::string& lockfile, const std::string& name) {
    // A package's entry in the text lockfile:
    //   "@tavrin/agent": ["@tavrin/agent@2.0.0", "", {...}, "sha512-..."],
    const std::string key = "\"" + name + "\": [\"" + name + "@";
    const std::size_t at = lockfile.find(key);
    if (at == std::string::npos) return std::nullopt;
    // The key ends just after the `@` that follows the repeated name, so what runs to the next
    // quote is the version: `2.0.0` in the example above.
    const std::size_t start = at + key.size();
    const std::size_t end = lockfile.find('"', start);
    if (end == std::string::npos || end == start) return std::nullopt;
    return lockfile.substr(start, end - start);
}

std::optional<std::string> lockfile_declared(const std::string& lockfile, const std::string& name) {
    // The root's own entry, in the workspaces before any package entry:
    //   "@tavrin/agent": "^2.0.0",
    const std::string key = "\"" + name + "\": \"";
    const std::size_t packages = lockfile.find("\"packages\"");
    const std::size_t at = lockfile.find(key);
    // Just the first match is looked at, and one past `"packages"` is rejected, since an entry
    // there is not the root's own declaration.
    if (at == std::string::npos || (packages != std::string::npos && at > packages)) return std::nullopt;
    const std::size_t start = at + key.size();
    const std::size_t end = lockfile.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    return lockfile.substr(start, end - start);
}

bool is_half_written_name(std::string_view name) { return name.starts_with(".old-") || name.starts_with(".bun-tmp-"); }

std::vector<std::string_view> blocked_script_lines(std::string_view out) {
    // "Blocked N postinstall. Run `bun pm untrusted` for details."
    std::vector<std::string_view> found;
    for (const std::string_view line : lines_of(out)) {
        // The result holds views, not copies, so the text behind `out` must outlive it.
        if (line.starts_with("Blocked ")) found.push_back(line);
    }
    return found;
}

std::vector<std::string> tarballs_not_downloaded(std::string_view error_output) {
    constexpr std::string_view kDownloading = " downloading tarball ";
    std::vector<std::string> names;
    for (const std::string_view line : lines_of(error_output)) {
        const std::size_t at = line.find(kDownloading);
        if (!line.starts_with("error: ") || at == std::string_view::npos) continue;
        std::string_view what = line.substr(at + kDownloading.size());
        while (!what.empty() && (what.back() == '\r' || what.back() == ' ')) what.remove_suffix(1);
        if (!what.empty()) names.emplace_back(what);
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
    // a, b, b and then a, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace kestrine
