// File-system helpers shared by the handlers. Paths holding a NUL byte are
// refused rather than silently cut short at the NUL.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <sys/stat.h>

namespace kestrine {

/// stat() following symbolic links; false on any error.
bool stat_path(const std::string& path, struct stat& st);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

/// Opens a file for reading, refusing pipes, sockets and devices (EINVAL)
/// so that no read can block or run forever. The descriptor, or -1 with
/// errno set.
/// When `st` is given it receives the file's metadata.
int open_for_reading(const std::string& path, struct stat* st = nullptr);

/// The whole file, or the errno that stopped reading it.
struct FileContents {
    std::optional<std::string> bytes;
    int error = 0;
};
FileContents read_whole_file(const std::string& path);

/// Reads and parses a JSON file: absent when it is missing, unreadable, not
/// UTF-8 or not exactly one JSON document.
std::optional<nlohmann::json> read_json_file(const std::string& path);

/// The string member `name` of a JSON object, or absent.
std::optional<std::string> string_member(const nlohmann::json& doc, const std::string& name);

/// Creates `path` and any missing parents (mode 0777 before the umask). 0 on
/// success, also when it already is a directory; otherwise the errno.
int create_dir_all(const std::string& path);

/// Replaces `path` with `content` so that readers see either the old or the
/// new file, never a partial one: written to a temporary file beside it,
/// then renamed over it. New files get mode 0666 before the umask. 0 or the
/// errno; on failure nothing is left behind and `path` is unchanged.
int replace_file_atomically(const std::string& path, const std::string& content);

}  // namespace kestrine
