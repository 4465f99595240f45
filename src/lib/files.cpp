/*
 * Wraps POSIX file calls and reports failure as a value: false, an absent optional or an errno.
 * Reading is layered: open_for_reading vets the descriptor, read_whole_file drains it, and
 * read_json_file checks for UTF-8 before parsing. Writing fills a temporary file through
 * write_all, and a rename then publishes it. Paths are tested for NUL bytes before the first
 * system call, since c_str() would end them there.
 */
#include "lib/files.h"

#include "lib/text.h"
#include "protocol/json_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrine {
namespace {

// Returns 0 or the errno. write() may take fewer bytes than asked: with 10 bytes and a first write
// of 4, the next call starts at offset 4 and asks for 6.
int write_all(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

bool stat_path(const std::string& path, struct stat& st) {
    return !contains_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat_path(path, st);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

int open_for_reading(const std::string& path, struct stat* st_out) {
    if (contains_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that opening a FIFO cannot stall the service.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the fstat error is kept across it for the caller.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // A pipe, socket or device would block or never end; a directory is let
    // through and fails on its first read as usual.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Filled on success only; a failed open leaves the caller's struct untouched.
    if (st_out) *st_out = st;
    return fd;
}

FileContents read_whole_file(const std::string& path) {
    struct stat st;
    const int fd = open_for_reading(path, &st);
    if (fd < 0) return {std::nullopt, errno};
    std::string bytes;
    // The size is just an allocation hint. The loop reads to end of input, so a file that grows
    // meanwhile or reports size 0 is still read in full.
    if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return {std::nullopt, err};
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {std::move(bytes), 0};
}

std::optional<nlohmann::json> read_json_file(const std::string& path) {
    FileContents file = read_whole_file(path);
    if (!file.bytes || !is_valid_utf8(*file.bytes)) return std::nullopt;
    return protocol::read_json_document(*file.bytes).value;
}

std::optional<std::string> string_member(const nlohmann::json& doc, const std::string& name) {
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

int create_dir_all(const std::string& path) {
    if (contains_nul(path)) return EINVAL;
    if (path.empty()) return ENOENT;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int err = errno;
    // A missing parent: "a/b/c" first makes "a/b", then tries "a/b/c" again. A slash at index 0
    // has only the root above it, so the first error stands.
    if (err == ENOENT) {
        const std::size_t slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            if (int parent = create_dir_all(path.substr(0, slash))) return parent;
            if (::mkdir(path.c_str(), 0777) == 0) return 0;
            err = errno;
        }
    }
    // mkdir also fails when the directory exists or another process has just made it; that counts
    // as success, while a plain file in its place still gives the error.
    return is_directory(path) ? 0 : err;
}

int replace_file_atomically(const std::string& path, const std::string& content) {
    if (contains_nul(path)) return EINVAL;
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static unsigned counter = 0;
    // Placed beside the target because rename() cannot cross file systems. In process 7 the first
    // call for "/d/a.json" writes "/d/.a.json.tmp-7-1"; O_EXCL fails on a name already taken
    // instead of writing into it.
    const std::string temp = dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = write_all(fd, content);
    // The content is flushed before the rename, so that the final name does not come to stand for
    // data that never reached the disk.
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(temp.c_str());
    return err;
}

}  // namespace kestrine
