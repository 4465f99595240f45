/*
 * Finds what the root package.json declares for a package and interprets that range text.
 * get_installed_version builds on declared_range, which opens the install root and looks under
 * "dependencies", while is_exact_version works on its string alone.
 */
#include "root/installed_version.h"

#include "root/json_files.h"
#include "os/files.h"

namespace kestrine {

std::optional<std::string> declared_range(const Context& context, const std::string& name) {
    // A root manifest kept elsewhere and linked in is read where it leads.
    const DirFd root(context.install_root);
    const auto manifest = root ? read_json_file_following(root.get(), "package.json") : std::nullopt;
    if (!manifest || !manifest->is_object()) return std::nullopt;
    const auto deps = manifest->find("dependencies");
    if (deps == manifest->end() || !deps->is_object()) return std::nullopt;
    return string_member(*deps, name);
}

std::optional<std::string> get_installed_version(const Context& context, const std::string& name) {
    const auto range = declared_range(context, name);
    if (!range) return std::nullopt;
    const std::size_t first = range->find_first_not_of("^~");
    // `^2.0.0` gives `2.0.0`; a range that is empty or made only of markers gives an empty string,
    // which is not the same as absent.
    return first == std::string::npos ? std::string() : range->substr(first);
}

bool is_exact_version(const std::string& range) {
    // MAJOR.MINOR.PATCH, each digits, then an optional "-pre" and "+build"
    // of letters, digits, dots and hyphens.
    std::size_t k = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t start = k;
        while (k < range.size() && range[k] >= '0' && range[k] <= '9') ++k;
        if (k == start) return false;
        // The `k++` steps over the dot, so the next part starts on its first digit; `2.0` fails
        // here because the text ends after the second part.
        if (part < 2 && (k == range.size() || range[k++] != '.')) return false;
    }
    if (k == range.size()) return true;
    if (range[k] != '-' && range[k] != '+') return false;
    for (++k; k < range.size(); ++k) {
        const char c = range[k];
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
        if (!word) return false;
    }
    return true;
}

}  // namespace kestrine
