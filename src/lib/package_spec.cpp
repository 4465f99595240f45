/*
 * Decides whether a package name and version may be passed on, by allowing known characters rather
 * than listing bad ones. The two refuse functions give an absent value for acceptable input;
 * otherwise they log the message and return it for the client.
 */
#include "lib/package_spec.h"

#include "base/text.h"

#include "logging/logger.h"
#include "protocol/notices.h"

namespace kestrine {
namespace {

constexpr std::size_t kMaxNameBytes = 214;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The stricter first character keeps out "..", and names with a leading "-" that a command line
// could take for an option.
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
        // For "@a/b" the slash is at 2, so "a" is checked here and "b" below. "@/b" fails on its
        // empty scope, and a second slash fails as a character of the rest.
        if (slash == std::string_view::npos || !is_name_part(name.substr(1, slash - 1))) return false;
        name.remove_prefix(slash + 1);
    }
    return is_name_part(name);
}

// Letters admit tags such as "latest"; ":", "/" and "@" are refused, which rules out URLs and
// paths with a slash. An empty version passes.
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

}  // namespace kestrine
