/*
 * Loads JSON files into values and picks string members out of them. The three reading functions
 * differ in how they open the file; each then hands the descriptor to parse_json_from, and a
 * failure to open gives an absent result.
 */
#include "root/json_files.h"

#include "base/text.h"
#include "os/files.h"
#include "protocol/json_reader.h"

#include <fcntl.h>

namespace kestrine {
namespace {

/// Parses the file open as `fd` (accepted for reading, metadata `st`); the
/// text is read with room for the reader's padding, so it is not copied
/// again.
std::optional<nlohmann::json> parse_json_from(int fd, const struct stat& st) {
    std::optional<std::string> bytes = read_open_file(fd, st, kMaxJsonFileBytes, protocol::kTextPadding);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    // The size is taken before the zero padding goes on, so the view covers the file's text alone
    // and the padding sits just behind it.
    const std::size_t size = bytes->size();
    bytes->append(protocol::kTextPadding, '\0');
    return protocol::read_json_document(protocol::PaddedText::assume(std::string_view(bytes->data(), size))).value;
}

}  // namespace

std::optional<nlohmann::json> read_json_file(const std::string& path) {
    struct stat st;
    const int fd = open_for_reading(path, &st);
    return fd < 0 ? std::nullopt : parse_json_from(fd, st);
}

std::optional<nlohmann::json> read_json_file_at(int dir_fd, const std::string& name) {
    struct stat st;
    // O_NOFOLLOW makes the open fail when `name` is itself a symbolic link.
    const int fd = open_at_for_reading(dir_fd, name, O_NOFOLLOW, &st);
    return fd < 0 ? std::nullopt : parse_json_from(fd, st);
}

std::optional<nlohmann::json> read_json_file_following(int dir_fd, const std::string& relative) {
    struct stat st;
    const int fd = open_for_reading_following(dir_fd, relative, &st);
    return fd < 0 ? std::nullopt : parse_json_from(fd, st);
}

std::optional<std::string> string_member(const nlohmann::json& doc, const std::string& name) {
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find(name);
    // get<std::string>() throws on any other type, so a number or null counts as absent.
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace kestrine
