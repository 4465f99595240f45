// Reading the JSON files of the install root: manifests and backup records.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace kestrine {

/// JSON files larger than this are not read: no manifest or record is
/// anywhere near it, and the whole text is held in memory.
inline constexpr std::size_t kMaxJsonFileBytes = 64u << 20;

/// Reads and parses a JSON file: absent when it is missing, unreadable (a
/// FIFO, a device, a pseudo file system's file), larger than
/// kMaxJsonFileBytes, not UTF-8 or not exactly one JSON document.
std::optional<nlohmann::json> read_json_file(const std::string& path);
/// The same for the file `name` in the open directory `dir_fd`, without
/// following a symbolic link at `name`.
std::optional<nlohmann::json> read_json_file_at(int dir_fd, const std::string& name);
/// The same for `relative` from `dir_fd`, links followed as
/// open_following follows them.
std::optional<nlohmann::json> read_json_file_following(int dir_fd, const std::string& relative);

/// The string member `name` of a JSON object, or absent.
std::optional<std::string> string_member(const nlohmann::json& doc, const std::string& name);

}  // namespace kestrine
