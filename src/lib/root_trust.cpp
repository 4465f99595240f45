#include "lib/root_trust.h"

#include "base/text.h"
#include "logging/logger.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine {
namespace {

/// What the package manager reads in the install root beside the packages.
constexpr std::array<const char*, 7> kWatched = {"package.json", "bun.lock",     "bun.lockb",           "bunfig.toml",
                                                 ".npmrc",       "node_modules", "node_modules/@tavrin"};

/// Empty when only the service's user or root can change the entry `st`.
std::string what_is_wrong(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
    if (st.st_mode & S_IWOTH) return "writable by others";
    if (st.st_mode & S_IWGRP) return "writable by its group";
    return {};
}

/// The fault of one entry as "PATH is ...", or empty. With `sticky_ok`, a
/// sticky directory may be writable by others, as /tmp is: no one else can
/// then replace what is ours in it.
std::string entry_fault(const std::string& at, const struct stat& st, bool sticky_ok) {
    std::string wrong = what_is_wrong(st);
    if (!wrong.empty() && sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && !wrong.starts_with("owned")) {
        wrong.clear();
    }
    return wrong.empty() ? wrong : at + " is " + wrong;
}

/// Whether the context vouches for `at` (it is the trusted directory or
/// lies above it).
bool vouched_for(const std::string& at, const std::string& trusted_above) {
    return !trusted_above.empty() && (at == "/" || trusted_above == at || trusted_above.starts_with(at + "/"));
}

/// Checks `real` (no links in it) and every directory above it; the first
/// fault, or empty. With `sticky_above`, the directories above the last one
/// may be sticky ones.
std::string check_chain(const std::string& real, bool sticky_above, const std::string& trusted_above) {
    const std::size_t last_dir = real.find_last_of('/');
    // "/" first, then each directory below it, then `real` itself.
    for (std::size_t end = 0;; end = real.find('/', end + 1)) {
        const std::string at = end == 0 ? "/" : end == std::string::npos ? real : real.substr(0, end);
        if (!vouched_for(at, trusted_above)) {
            struct stat st;
            if (::lstat(at.c_str(), &st) != 0) return at + " is unreadable: " + os_error_text(errno);
            const bool above = end != std::string::npos && end < last_dir;
            if (std::string fault = entry_fault(at, st, sticky_above && above); !fault.empty()) return fault;
        }
        if (end == std::string::npos) return {};
    }
}

/// `path` with every link resolved, or absent (errno set).
std::optional<std::string> resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

/// Checks the way from the link `path` to the file it leads to: every
/// directory named on the way as the links spell it (a link among them is a
/// way of its own, within `budget` links in all), then the file and the
/// directories above it with every link resolved.
std::string check_way(const std::string& path, const std::string& trusted_above, int& budget) {
    std::string at = path;
    char text[PATH_MAX];
    for (ssize_t n; (n = ::readlink(at.c_str(), text, sizeof text)) > 0;) {
        if (--budget < 0 || static_cast<std::size_t>(n) >= sizeof text) return path + " is a link that leads too far";
        const std::string target(text, static_cast<std::size_t>(n));
        at = target.starts_with('/') ? target : at.substr(0, at.find_last_of('/') + 1) + target;
        const std::size_t last_dir = at.find_last_of('/');
        for (std::size_t end = at.find('/', 1); end != std::string::npos; end = at.find('/', end + 1)) {
            const std::string dir = at.substr(0, end);
            if (vouched_for(dir, trusted_above)) continue;
            struct stat st;
            if (::lstat(dir.c_str(), &st) != 0) return dir + " is unreadable: " + os_error_text(errno);
            if (S_ISLNK(st.st_mode)) {
                if (std::string fault = check_way(dir, trusted_above, budget); !fault.empty()) return fault;
            } else if (std::string fault = entry_fault(dir, st, end < last_dir); !fault.empty()) {
                return fault;
            }
        }
    }
    const auto real = resolved(path);
    if (!real) return path + " is a link that leads nowhere: " + os_error_text(errno);
    return check_chain(*real, true, trusted_above);
}

std::string find_fault(const Context& context) {
    if (contains_nul(context.install_root)) return context.install_root + " is not a path";
    const auto root = resolved(context.install_root);
    if (!root) return context.install_root + " is unreadable: " + os_error_text(errno);
    if (std::string fault = check_chain(*root, false, context.trusted_above); !fault.empty()) return fault;
    for (const char* name : kWatched) {
        const std::string path = context.install_root + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return path + " is unreadable: " + os_error_text(errno);
        }
        if (!S_ISLNK(st.st_mode)) {
            if (std::string wrong = what_is_wrong(st); !wrong.empty()) return path + " is " + wrong;
            continue;
        }
        // Kept elsewhere and linked in: whoever can change the way there
        // decides what is read.
        int budget = 40;
        if (std::string fault = check_way(path, context.trusted_above, budget); !fault.empty()) return fault;
    }
    return {};
}

}  // namespace

std::optional<std::string> refuse_untrusted_root(const Context& context) {
    const std::string fault = find_fault(context);
    if (fault.empty()) return std::nullopt;
    std::string message = "Refusing to change packages: " + fault;
    KLOG(Error, message);
    return message;
}

}  // namespace kestrine
