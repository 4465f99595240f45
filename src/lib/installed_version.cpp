/*
 * Looks up what the root manifest's "dependencies" object declares for a package, ending with an
 * absent value at the first step that fails.
 */
#include "lib/installed_version.h"

#include "lib/json_files.h"
#include "os/files.h"

namespace kestrine {

std::optional<std::string> get_installed_version(const Context& context, const std::string& name) {
    // A root manifest kept elsewhere and linked in is read where it leads.
    const DirFd root(context.install_root);
    const auto manifest = root ? read_json_file_following(root.get(), "package.json") : std::nullopt;
    if (!manifest || !manifest->is_object()) return std::nullopt;
    const auto deps = manifest->find("dependencies");
    if (deps == manifest->end() || !deps->is_object()) return std::nullopt;
    const auto range = string_member(*deps, name);
    if (!range) return std::nullopt;
    // "^1.2.3" gives "1.2.3". A range made of markers alone gives an empty string, which is still
    // present, not absent.
    const std::size_t first = range->find_first_not_of("^~");
    return first == std::string::npos ? std::string() : range->substr(first);
}

}  // namespace kestrine
