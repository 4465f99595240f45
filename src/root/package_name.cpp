/*
 * Checks names, versions and relative paths purely as text, without touching the file system. Two
 * predicates decide by allowed characters, and each has a refusing counterpart that logs and
 * returns a message. An empty optional therefore means the text passed.
 */
#include "root/package_name.h"

#include "base/text.h"

#include "logging/logger.h"
#include "base/notices.h"

namespace kestrine {
namespace {

constexpr std::size_t kMaxNameBytes = 214;

// Spelled out because std::isalnum depends on the locale and is undefined for a negative char,
// which a UTF-8 byte can be.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_part(std::string_view part) {
    if (part.empty() || part.front() == '.' || part.front() == '_' || part.front() == '-') return false;
    for (char c : part) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    return true;
}

std::optional<std::string> refusal(std::string message) {
    KLOG(Error, message);
    return message;
}

}  // namespace

bool is_registry_package_name(std::string_view name) {
    if (name.size() > kMaxNameBytes) return false;
    if (name.starts_with('@')) {
        const std::size_t slash = name.find('/');
        if (slash == std::string_view::npos || !is_name_part(name.substr(1, slash - 1))) return false;
        // The rest must be a single part: "@a/b/c" leaves "b/c", whose slash is_name_part refuses,
        // and "@a/" leaves an empty part.
        name.remove_prefix(slash + 1);
    }
    return is_name_part(name);
}

bool is_registry_version(std::string_view version) {
    for (char c : version) {
        if (!is_ascii_alnum(c) && std::string_view(" .-+^~<>=|*").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::optional<std::string> refuse_package_name(std::string_view name) {
    if (is_registry_package_name(name)) return std::nullopt;
    return refusal(std::string(notices::kInvalidName) + quote_client_text(name));
}

std::optional<std::string> refuse_version(std::string_view version) {
    if (is_registry_version(version)) return std::nullopt;
    return refusal(std::string(notices::kInvalidVersion) + quote_client_text(version));
}

bool stays_inside(const std::string& relative) {
    if (relative.starts_with('/')) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        // Whole components are compared, so "a/..b" passes and "a/.." fails at its last component,
        // where slash is npos. After a trailing slash, start equals the size, which compare
        // accepts as an empty component.
        if (relative.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) {
            return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string main_file_path(const std::optional<std::string>& main) {
    return main && stays_inside(*main) ? *main : "dist/index.js";
}

}  // namespace kestrine
