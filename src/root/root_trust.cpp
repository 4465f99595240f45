#include "root/root_trust.h"

#include "base/text.h"
#include "logging/logger.h"

#include <array>
#include <cerrno>
#include <climits>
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

std::string check_path(const std::string& path, bool sticky_above, const std::string& trusted_above, int& budget);

/// Checks the entry `at`: itself, or where it leads when it is a link (the
/// way there checked as check_path checks it, within `budget` links in all).
std::string check_entry(const std::string& at, bool sticky_ok, bool sticky_above, const std::string& trusted_above,
                        int& budget) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
        // What is not there cannot be changed by others; whatever the change
        // then fails on says why.
        return errno == ENOENT ? std::string() : at + " is unreadable: " + os_error_text(errno);
    }
    if (!S_ISLNK(st.st_mode)) return entry_fault(at, st, sticky_ok);
    char text[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), text, sizeof text);
    if (n < 0) return at + " is unreadable: " + os_error_text(errno);
    if (--budget < 0 || static_cast<std::size_t>(n) >= sizeof text) return at + " is a link that leads too far";
    const std::string target(text, static_cast<std::size_t>(n));
    return check_path(target.starts_with('/') ? target : at.substr(0, at.find_last_of('/') + 1) + target, sticky_above,
                      trusted_above, budget);
}

/// Checks the absolute `path` and every directory on the way to it, as the
/// path and the links on it spell them; the first fault, or empty. With
/// `sticky_above`, the directories above the last one may be sticky ones.
std::string check_path(const std::string& path, bool sticky_above, const std::string& trusted_above, int& budget) {
    const std::size_t last_dir = path.find_last_of('/');
    // "/" first, then each directory below it, then `path` itself.
    for (std::size_t end = 0;; end = path.find('/', end + 1)) {
        const std::string at = end == 0 ? "/" : end == std::string::npos ? path : path.substr(0, end);
        if (!vouched_for(at, trusted_above)) {
            const bool above = end != std::string::npos && end < last_dir;
            if (std::string fault = check_entry(at, sticky_above && above, sticky_above, trusted_above, budget); !fault.empty()) {
                return fault;
            }
        }
        if (end == std::string::npos) return {};
    }
}

/// How many links one check follows before it gives up on the way.
constexpr int kLinkBudget = 40;

std::string find_fault(const Context& context) {
    if (contains_nul(context.install_root) || !context.install_root.starts_with('/')) {
        return context.install_root + " is not an absolute path";
    }
    int budget = kLinkBudget;
    if (std::string fault = check_path(context.install_root, false, context.trusted_above, budget); !fault.empty()) {
        return fault;
    }
    for (const char* name : kWatched) {
        const std::string path = context.install_root + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
        // A file kept elsewhere and linked in: whoever can change the way
        // there decides what is read.
        budget = kLinkBudget;
        if (std::string fault = check_entry(path, false, true, context.trusted_above, budget); !fault.empty()) return fault;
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
