// SHA-256 of files, from the system's crypto library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

/// SHA-256 of a file's bytes as lowercase hex, read in fixed-size chunks so
/// memory stays bounded whatever the file's size. On failure, `error` gets
/// the errno.
std::optional<std::string> sha256_file(const std::string& path, int& error);
/// The same for an open descriptor, which it closes.
std::optional<std::string> sha256_descriptor(int fd, int& error);
/// The same for an open file of `size` bytes (from its fstat): the first
/// `size` bytes are hashed, and a file read whole in one read costs that
/// read alone.
std::optional<std::string> sha256_descriptor(int fd, std::optional<std::uint64_t> size, int& error);
/// SHA-256 of bytes in memory, as lowercase hex.
std::string sha256_text(std::string_view bytes);

}  // namespace kestrine
