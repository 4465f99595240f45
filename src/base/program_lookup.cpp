/*
 * Resolves a program name by trying the absolute PATH entries in order with stat and access.
 */
#include "base/program_lookup.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {

// stat follows links, so a link to an executable counts. A directory is refused, although its
// search permission would satisfy access.
bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int find_in_path(std::string_view program, std::string& found) {
    const char* path = std::getenv("PATH");
    std::string_view entries = path ? path : "/bin:/usr/bin";
    // Becomes EACCES once a regular file without execute permission is met, and stays so even if
    // later entries hold nothing.
    int error = ENOENT;
    while (true) {
        const std::size_t colon = entries.find(':');
        const std::string_view dir = entries.substr(0, colon);
        if (dir.starts_with('/')) {
            std::string candidate(dir);
            if (!candidate.ends_with('/')) candidate.push_back('/');
            candidate += program;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0) {
                    found = std::move(candidate);
                    return 0;
                }
                error = EACCES;
            }
        }
        // No colon means the entry just tried was the last one.
        if (colon == std::string_view::npos) return error;
        entries.remove_prefix(colon + 1);
    }
}

}  // namespace kestrine
