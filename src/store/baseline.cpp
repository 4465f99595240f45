#include "store/baseline.h"

#include "store/backup.h"
#include "store/state_dir.h"
#include "os/disk.h"
#include "root/json_files.h"
#include "root/package_name.h"
#include "os/files.h"
#include "os/sha256.h"
#include "os/tree.h"
#include "protocol/messages.h"
#include "base/text.h"
#include "logging/logger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace kestrine {
namespace {

constexpr const char* kBaselinesDirName = "baselines";

/// The baselines directory, made when `create`; never through a link.
int open_baselines_dir(const Context& context, bool create) { return open_state_dir(context, kBaselinesDirName, create); }

const char* type_name(TreeEntry::Type type) {
    switch (type) {
        case TreeEntry::Type::File: return "file";
        case TreeEntry::Type::Link: return "link";
        case TreeEntry::Type::Directory: return "directory";
        case TreeEntry::Type::Other: break;
    }
    return "other";
}

/// "node_modules/NAME" with empty and "." components left out, so that the
/// paths built on it compare as components.
std::string package_path(const std::string& name) {
    std::string path = "node_modules";
    std::size_t from = 0;
    while (from <= name.size()) {
        const std::size_t slash = std::min(name.find('/', from), name.size());
        const std::string_view part(name.data() + from, slash - from);
        if (!part.empty() && part != ".") path.append("/").append(part);
        from = slash + 1;
    }
    return path;
}

/// The package's directory, links followed as operators link packages in.
int open_package_dir(int root_fd, const std::string& name) {
    return open_following(root_fd, package_path(name), O_RDONLY | O_DIRECTORY);
}

/// Appends `bytes` as the member `name` when they are UTF-8, else as
/// `name`_hex in hex: a file name or link target may be any bytes, and JSON
/// text holds only UTF-8.
void append_bytes(std::string& out, std::string_view name, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    out.append(name);
    if (is_valid_utf8(bytes)) {
        out += "\":";
        protocol::append_json_string(out, bytes);
        return;
    }
    out += "_hex\":\"";
    for (const char c : bytes) {
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    }
    out.push_back('"');
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The bytes put_bytes wrote as hex; absent when `hex` is not that.
std::optional<std::string> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        const int high = hex_digit(hex[k]), low = hex_digit(hex[k + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

/// Appends one entry as the baseline holds it, `path` being what it is
/// filed under: a JSON object, its members in the order of their names.
void append_entry(std::string& out, const TreeEntry& e, std::string_view path) {
    out.push_back('{');
    const bool file = e.type == TreeEntry::Type::File;
    if (file && !e.identity.empty()) {
        out += "\"id\":";
        protocol::append_json_string(out, e.identity);
        out.push_back(',');
    }
    append_bytes(out, "path", path);
    if (file) {
        out += ",\"sha256\":";
        protocol::append_json_string(out, e.digest);
        out += ",\"size\":";
        out += std::to_string(e.size);
    } else if (e.type == TreeEntry::Type::Link) {
        out.push_back(',');
        append_bytes(out, "target", e.target);
    }
    out += ",\"type\":\"";
    out += type_name(e.type);
    out += "\"}";
}

/// Whether the walk of the directory open as `top_fd` lists the directory
/// `found`, at `rest` below it: reached through no link and on the top's
/// file system all the way, as list_tree enters directories.
bool in_walk_of(int top_fd, const std::string& rest, const struct stat& found) {
    struct stat st;
    if (::fstat(top_fd, &st) != 0) return false;
    const dev_t device = st.st_dev;
    int dir = top_fd;
    bool inside = false;
    for (std::size_t from = 0; from <= rest.size();) {
        const std::size_t slash = std::min(rest.find('/', from), rest.size());
        const std::string part = rest.substr(from, slash - from);
        from = slash + 1;
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir != top_fd) ::close(dir);
        dir = next;
        if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_dev != device) break;
        if (from > rest.size()) inside = st.st_ino == found.st_ino && st.st_dev == found.st_dev;
    }
    if (dir >= 0 && dir != top_fd) ::close(dir);
    return inside;
}

/// The names a package's manifest says it loads: its "dependencies" and
/// "optionalDependencies" that are registry names (anything else names no
/// directory this resolution may look in).
std::vector<std::string> dependency_names(int dir_fd) {
    std::vector<std::string> names;
    const auto manifest = read_json_file_following(dir_fd, "package.json");
    if (!manifest || !manifest->is_object()) return names;
    for (const char* member : {"dependencies", "optionalDependencies"}) {
        const auto it = manifest->find(member);
        if (it == manifest->end() || !it->is_object()) continue;
        for (const auto& [dep, range] : it->items()) {
            if (is_registry_package_name(dep)) names.push_back(dep);
        }
    }
    return names;
}

/// Where node looks for `dep` required from the directory `dir` (relative
/// to the install root): DIR/node_modules/DEP, then the same in each
/// directory above it that is not itself a node_modules, up to the install
/// root's node_modules/DEP.
std::vector<std::string> candidates(std::string dir, const std::string& dep) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t slash = dir.rfind('/');
        const std::string_view base = slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
        if (base != "node_modules") out.push_back((dir.empty() ? "" : dir + "/") + "node_modules/" + dep);
        if (dir.empty()) break;
        dir.resize(slash == std::string::npos ? 0 : slash);
    }
    return out;
}

/// The directories (relative to the install root, as they were found) of
/// the dependencies that the package at `package` (open as `package_fd`)
/// loads and that no other walk lists: not the package's, nor that of
/// another of them (a dependency nested in node_modules/DEP is listed with
/// DEP). Found as node finds them, transitively through each one's
/// manifest; each directory once, however many paths lead to it, so cycles
/// end. Breadth first, a few directories open at a time: no recursion and
/// a few descriptors whatever the tree.
std::vector<std::string> dependency_dirs(int root_fd, const std::string& package, int package_fd) {
    struct Found {
        std::string path;
        struct stat st;
    };
    std::vector<Found> found_dirs;
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st;
    if (::fstat(package_fd, &st) != 0) return {};
    seen.emplace(st.st_dev, st.st_ino);
    std::deque<std::string> pending = {package};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.front());
        pending.pop_front();
        const DirFd fd(dir == package ? ::dup(package_fd) : open_following(root_fd, dir, O_RDONLY | O_DIRECTORY));
        if (!fd) continue;
        for (const std::string& dep : dependency_names(fd.get())) {
            for (const std::string& candidate : candidates(dir, dep)) {
                const DirFd found(open_following(root_fd, candidate, O_RDONLY | O_DIRECTORY));
                if (!found || on_pseudo_file_system(found.get()) || ::fstat(found.get(), &st) != 0) continue;
                if (seen.emplace(st.st_dev, st.st_ino).second) {
                    found_dirs.push_back({candidate, st});
                    pending.push_back(candidate);
                }
                break;
            }
        }
    }
    // Whatever order they were found in, a directory that the walk of the
    // package or of another dependency lists is left to that walk.
    std::set<std::string> walked = {package};
    for (const Found& f : found_dirs) walked.insert(f.path);
    const auto listed_elsewhere = [&](const Found& f) {
        for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
            const std::string top = f.path.substr(0, slash);
            if (!walked.contains(top)) continue;
            const DirFd top_fd(top == package ? ::dup(package_fd) : open_following(root_fd, top, O_RDONLY | O_DIRECTORY));
            if (top_fd && in_walk_of(top_fd.get(), f.path.substr(slash + 1), f.st)) return true;
        }
        return false;
    };
    std::vector<std::string> walk;
    for (const Found& f : found_dirs) {
        if (!listed_elsewhere(f)) walk.push_back(f.path);
    }
    return walk;
}

/// A file written a piece at a time beside `name` in an open directory and
/// put in place by commit(), so that a baseline of any size is never held
/// whole in memory. Its temporary name has the form StagedFile gives its
/// own, so a writer's leftover is swept at start-up like theirs. Dropped
/// uncommitted, it is removed.
class StreamedFile {
public:
    StreamedFile(Disk& disk, int dir_fd, std::string name) : disk_(disk), dir_fd_(dir_fd), name_(std::move(name)) {
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        if (contains_nul(name_) || name_.empty() || name_.find('/') != std::string::npos) {
            error_ = EINVAL;
            return;
        }
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            unsigned char random[10];
            if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
                error_ = EIO;
                return;
            }
            std::string temp = ".tmp-";
            for (const unsigned char r : random) temp.push_back(kAlphabet[r % 36]);
            if (!is_staged_file_name(temp)) {
                error_ = EINVAL;
                return;
            }
            fd_ = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ >= 0) temp_ = std::move(temp);
            else if (errno != EEXIST) {
                error_ = errno;
                return;
            }
        }
        if (fd_ < 0) error_ = EEXIST;
        buffer_.reserve(kBuffer);
    }
    ~StreamedFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
    }
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    int error() const { return error_; }

    void write(std::string_view text) {
        if (error_) return;
        buffer_.append(text);
        if (buffer_.size() >= kBuffer) flush();
    }

    /// Writes what is left, syncs it, renames it over `name` and syncs the
    /// directory: 0 or the errno of the first step that failed.
    int commit(mode_t mode) {
        flush();
        if (!error_ && ::fchmod(fd_, mode) != 0) error_ = errno;
        if (!error_) error_ = disk_.sync(fd_);
        if (fd_ >= 0 && ::close(fd_) != 0 && !error_) error_ = errno;
        fd_ = -1;
        if (error_) return error_;
        if ((error_ = disk_.rename(dir_fd_, temp_, dir_fd_, name_))) return error_;
        temp_.clear();
        return error_ = disk_.sync(dir_fd_);
    }

private:
    static constexpr std::size_t kBuffer = 1u << 20;

    void flush() {
        std::size_t done = 0;
        while (!error_ && done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EINTR) error_ = errno;
            else if (n == 0) error_ = EIO;
        }
        buffer_.clear();
    }

    Disk& disk_;
    int dir_fd_;
    std::string name_;
    std::string temp_;
    int fd_ = -1;
    std::string buffer_;
    int error_ = 0;
};

/// Writes the baseline of the package open as `package_fd`: a JSON object
/// with `package`, `version`, `files` (its own entries, relative to it) and
/// `dependencies` (the files of the dependencies it loads from outside its
/// walk, relative to the install root), one entry a line, then `earlier`:
/// the identities and digests of the files of the baseline `before` that
/// none of them has. A file whose identity `before` knows is not read again.
/// `entries` gets how many were written (`earlier` not counted). 0 or the
/// errno. It runs after every change and in recovery at start-up, so
/// nothing the package holds may make it throw: a tree too large for memory
/// is an error like any other.
int write_baseline(const Context& context, int dir_fd, int root_fd, int package_fd, const std::string& name,
                   const DigestsBefore& before, std::size_t& entries) {
    entries = 0;
    try {
        StreamedFile out(*context.disk, dir_fd, backup_file_name(name));
        if (out.error()) return out.error();
        const auto manifest = read_json_file_at(package_fd, "package.json");
        const std::string version = manifest ? string_member(*manifest, "version").value_or("unknown") : "unknown";
        // Every path is UTF-8 or hex by now and the version was read as JSON
        // text, but a name that is not UTF-8 is still refused, not thrown.
        out.write("{\"package\":" + nlohmann::json(name).dump() + ",\"version\":" + nlohmann::json(version).dump() +
                  ",\n\"files\":[");
        std::unordered_set<std::string> identities;
        std::string line;
        bool first = true;  // in its list
        const auto write = [&](const TreeEntry& e, std::string_view path) {
            line.assign(first ? "\n" : ",\n");
            first = false;
            ++entries;
            append_entry(line, e, path);
            out.write(line);
            if (!e.identity.empty()) identities.insert(e.identity);
        };
        int error = 0;
        {
            const std::vector<TreeEntry> tree = list_tree(package_fd, true, error, &before.known);
            if (error) return error;
            for (const TreeEntry& e : tree) write(e, e.path);
        }
        out.write("\n],\n\"dependencies\":[");
        first = true;
        for (const std::string& dir : dependency_dirs(root_fd, package_path(name), package_fd)) {
            const DirFd dep(open_following(root_fd, dir, O_RDONLY | O_DIRECTORY));
            if (!dep) return errno;
            const std::vector<TreeEntry> tree = list_tree(dep.get(), true, error, &before.known);
            if (error) return error;
            for (const TreeEntry& e : tree) write(e, dir + "/" + e.path);
        }
        out.write("\n],\n\"earlier\":[");
        first = true;
        for (const auto& [identity, digest] : before.files) {
            if (identities.contains(identity)) continue;
            line.assign(first ? "\n{\"id\":" : ",\n{\"id\":");
            protocol::append_json_string(line, identity);
            line += ",\"sha256\":";
            protocol::append_json_string(line, digest);
            line.push_back('}');
            out.write(line);
            first = false;
        }
        out.write("\n]}\n");
        return out.commit(0600);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const nlohmann::json::type_error&) {
        return EILSEQ;
    }
}

/// Removes the baseline `file` from the baselines directory, durably; 0
/// also when there was none.
int forget_baseline(const Context& context, int dir_fd, const std::string& file) {
    struct stat st;
    if (::fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    return remove_durably(*context.disk, dir_fd, file);
}

/// What a baseline recorded of one entry.
struct RecordedEntry {
    std::string type;
    std::uint64_t size = 0;
    std::string sha256;
    std::string target;
    std::string id;  ///< a file's identity when it was hashed, if it had one
};
using RecordedEntries = std::map<std::string, RecordedEntry>;

struct RecordedBaseline {
    std::optional<std::string> package;
    std::optional<RecordedEntries> files;
    /// Absent in baselines recorded before dependencies were: those
    /// compare the package's own files only.
    std::optional<RecordedEntries> dependencies;
    /// The identities and digests of files of the baseline before that
    /// were no longer there when this one was recorded: going back to what
    /// a change replaced links the same files again.
    std::vector<std::pair<std::string, std::string>> earlier;
};

/// An open file read in chunks for the parser, which takes it as a pair of
/// input iterators; a read error ends it and is kept.
class DescriptorReader {
public:
    explicit DescriptorReader(int fd) : fd_(fd), buffer_(1u << 16) {}
    int error() const { return error_; }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        Iterator() = default;  ///< the end
        explicit Iterator(DescriptorReader& reader) : reader_(&reader) {}
        char operator*() const { return reader_->buffer_[reader_->pos_]; }
        Iterator& operator++() {
            ++reader_->pos_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_end() == other.at_end(); }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        bool at_end() const { return !reader_ || !reader_->fill(); }
        DescriptorReader* reader_ = nullptr;
    };

private:
    /// Whether a byte is there to read, reading the next chunk when needed.
    bool fill() {
        if (pos_ < end_) return true;
        if (done_) return false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n > 0) {
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;
            done_ = true;
            return false;
        }
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    bool done_ = false;
    int error_ = 0;
};

/// Reads a baseline as the parser goes, keeping only the entries (never
/// the document), so a baseline of any size is read with memory in
/// proportion to what it lists. Members it does not know are passed over,
/// whatever they hold; a known one of the wrong kind ends the reading with
/// `wrong` set.
class BaselineReader {
public:
    using json = nlohmann::json;
    RecordedBaseline baseline;
    std::string wrong;  ///< why it is not a baseline, when it is not

    bool null() { return scalar("null"); }
    bool boolean(bool) { return scalar("a boolean"); }
    bool number_integer(json::number_integer_t n) {
        if (n < 0) return scalar("a negative number");
        return number_unsigned(static_cast<std::uint64_t>(n));
    }
    bool number_unsigned(json::number_unsigned_t n) {
        if (skipping_ || depth_ != 3 || key_ != "size") return scalar("a number");
        entry_.size = n;
        return true;
    }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
    bool binary(json::binary_t&) { return scalar("binary"); }
    bool string(json::string_t& s) {
        if (skipping_) return true;
        if (depth_ == 1 && key_ == "package") {
            baseline.package = std::move(s);
            return true;
        }
        if (depth_ == 3 && key_ == "type") entry_.type = std::move(s);
        else if (depth_ == 3 && key_ == "sha256") entry_.sha256 = std::move(s);
        else if (depth_ == 3 && key_ == "id") entry_.id = std::move(s);
        else if (depth_ == 3 && (key_ == "path" || key_ == "path_hex" || key_ == "target" || key_ == "target_hex")) texts_[key_] = std::move(s);
        else return scalar("a string");
        return true;
    }
    bool start_object(std::size_t) {
        if (skipping_ || (depth_ == 1 && !known_top()) || (depth_ == 3 && !known_entry())) return skip();
        if (depth_ == 0 || depth_ == 2) {
            ++depth_;
            entry_ = {};
            texts_.clear();
            return true;
        }
        return fail(depth_ == 1 ? "\"" + key_ + "\" is an object" : "\"" + key_ + "\" of an entry is an object");
    }
    bool end_object() {
        if (skipping_) return unskip();
        --depth_;
        if (depth_ == 0) return true;
        return add_entry();
    }
    bool start_array(std::size_t) {
        if (skipping_ || (depth_ == 1 && !known_top()) || (depth_ == 3 && !known_entry())) return skip();
        if (depth_ == 1 && key_ != "package") {
            earlier_ = key_ == "earlier";
            section_ = earlier_ ? nullptr : &(key_ == "files" ? baseline.files : baseline.dependencies).emplace();
            ++depth_;
            return true;
        }
        if (depth_ == 0) return fail("it is not a JSON object");
        return fail(depth_ == 2 ? "an entry is an array" : "\"" + key_ + "\" is an array");
    }
    bool end_array() {
        if (skipping_) return unskip();
        --depth_;
        return true;
    }
    bool key(json::string_t& k) {
        if (!skipping_) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        return fail("not JSON (at byte " + std::to_string(position) + ")");
    }

private:
    bool known_top() const { return key_ == "package" || key_ == "files" || key_ == "dependencies" || key_ == "earlier"; }
    bool known_entry() const {
        return key_ == "path" || key_ == "path_hex" || key_ == "type" || key_ == "size" || key_ == "sha256" || key_ == "target" ||
               key_ == "target_hex" || key_ == "id";
    }
    bool fail(std::string why) {
        if (wrong.empty()) wrong = std::move(why);
        return false;
    }
    /// A value outside a container, a member's value or an element of a
    /// list of entries.
    bool scalar(const char* what) {
        if (skipping_) return true;
        if (depth_ == 0) return fail("it is not a JSON object");
        if (depth_ == 1) return known_top() ? fail("\"" + key_ + "\" is " + what) : true;
        if (depth_ == 2) return fail("an entry is " + std::string(what));
        return known_entry() ? fail("\"" + key_ + "\" of an entry is " + what) : true;
    }
    bool skip() {
        ++skipping_;
        return true;
    }
    bool unskip() {
        --skipping_;
        return true;
    }
    bool add_entry() {
        if (earlier_) {
            // Only what names a digest counts; anything else is passed over.
            if (!entry_.id.empty() && !entry_.sha256.empty()) baseline.earlier.emplace_back(std::move(entry_.id), std::move(entry_.sha256));
            return true;
        }
        std::optional<std::string> path;
        if (const auto it = texts_.find("path"); it != texts_.end()) path = std::move(it->second);
        else if (const auto hex = texts_.find("path_hex"); hex != texts_.end()) {
            if (!(path = from_hex(hex->second))) return fail("an entry's \"path_hex\" is not hex");
        }
        if (!path) return fail("an entry has no path");
        if (entry_.type.empty()) return fail("an entry has no type");
        if (const auto it = texts_.find("target"); it != texts_.end()) entry_.target = std::move(it->second);
        else if (const auto hex = texts_.find("target_hex"); hex != texts_.end()) {
            auto target = from_hex(hex->second);
            if (!target) return fail("an entry's \"target_hex\" is not hex");
            entry_.target = std::move(*target);
        }
        (*section_)[std::move(*path)] = std::move(entry_);
        return true;
    }

    int depth_ = 0;          ///< 1 in the object, 2 in a list of entries, 3 in an entry
    std::size_t skipping_ = 0;  ///< containers deep in a member passed over
    std::string key_;
    RecordedEntries* section_ = nullptr;
    bool earlier_ = false;  ///< in `earlier`, whose entries are kept apart
    RecordedEntry entry_;
    std::map<std::string, std::string> texts_;
};

/// Reads the baseline `file` of `name` from the baselines directory.
/// Absent, with `check` saying why (no baseline, or which way it is
/// unreadable), when there is none to compare with.
std::optional<RecordedBaseline> read_baseline(int dir_fd, const std::string& file, const std::string& name, BaselineCheck& check) {
    const auto unreadable = [&](std::string why) -> std::optional<RecordedBaseline> {
        check.state = BaselineCheck::State::Unreadable;
        check.reason = std::move(why);
        return std::nullopt;
    };
    // A name holding a NUL names no file, so it has no baseline.
    if (contains_nul(file)) return std::nullopt;
    const DirFd fd(open_at_for_reading(dir_fd, file, O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return unreadable("it is a symbolic link");
        // Refused for reading: a FIFO, a socket, a device.
        if (errno == EINVAL) return unreadable("it is not a regular file");
        return unreadable(os_error_text(errno));
    }
    DescriptorReader buffer(fd.get());
    BaselineReader reader;
    const bool parsed = nlohmann::json::sax_parse(DescriptorReader::Iterator(buffer), DescriptorReader::Iterator(), &reader);
    if (buffer.error()) return unreadable(os_error_text(buffer.error()));
    if (!parsed) return unreadable(reader.wrong.empty() ? "not JSON" : reader.wrong);
    RecordedBaseline& b = reader.baseline;
    if (!b.package) return unreadable("it names no package");
    if (*b.package != name) return unreadable("it is the baseline of " + quote_client_text(*b.package));
    if (!b.files) return unreadable("it has no \"files\"");
    return std::move(b);
}

/// "../" for each component of `from` after the first `common`.
std::string climb(const std::vector<std::string_view>& from, std::size_t common) {
    std::string out;
    for (std::size_t k = common; k < from.size(); ++k) out += "../";
    return out;
}

/// `path` (relative to the install root) as seen from the package
/// directory `package`.
std::string from_package(const std::string& package, const std::string& path) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0; from <= package.size();) {
        const std::size_t slash = std::min(package.find('/', from), package.size());
        parts.emplace_back(package.data() + from, slash - from);
        from = slash + 1;
    }
    std::size_t common = 0, at = 0;
    while (common < parts.size()) {
        const std::string_view part = parts[common];
        if (path.compare(at, part.size(), part) != 0 || at + part.size() >= path.size() || path[at + part.size()] != '/') break;
        at += part.size() + 1;
        ++common;
    }
    return climb(parts, common) + path.substr(at);
}

/// Compares `now` (with `prefix` before each path) with what `recorded`
/// holds, taking each match out of it; differences go to `out` as `shown`
/// writes them.
template <typename Shown>
void compare_entries(const std::vector<TreeEntry>& now, const std::string& prefix, RecordedEntries& recorded, Shown shown,
                     BaselineComparison& out) {
    for (const TreeEntry& e : now) {
        const auto it = recorded.find(prefix + e.path);
        if (it == recorded.end()) {
            if (e.type != TreeEntry::Type::Directory) out.added.push_back(shown(prefix + e.path));
            continue;
        }
        const RecordedEntry& was = it->second;
        if (was.type != type_name(e.type)) {
            out.modified.push_back(shown(it->first));
        } else if (e.type == TreeEntry::Type::File) {
            if (was.size != e.size || was.sha256 != e.digest) out.modified.push_back(shown(it->first));
        } else if (e.type == TreeEntry::Type::Link && was.target != e.target) {
            out.modified.push_back(shown(it->first));
        }
        recorded.erase(it);
    }
}

template <typename Shown>
void list_missing(const RecordedEntries& recorded, Shown shown, BaselineComparison& out) {
    for (const auto& [path, was] : recorded) {
        if (was.type != "directory") out.missing.push_back(shown(path));
    }
}

/// Whether `text` is a SHA-256 digest as the baselines write them.
bool is_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

DigestsBefore read_digests_before(const Context& context, const std::string& name) {
    DigestsBefore before;
    try {
        const DirFd dir(open_baselines_dir(context, false));
        if (!dir) return before;
        BaselineCheck check;
        std::optional<RecordedBaseline> recorded = read_baseline(dir.get(), backup_file_name(name), name, check);
        if (!recorded) return before;
        for (const std::optional<RecordedEntries>* section : {&recorded->files, &recorded->dependencies}) {
            if (!*section) continue;
            for (auto& [path, e] : **section) {
                if (e.type != "file" || e.id.empty() || !is_digest(e.sha256)) continue;
                before.known.emplace(e.id, e.sha256);
                before.files.emplace_back(std::move(e.id), std::move(e.sha256));
            }
        }
        for (auto& [id, digest] : recorded->earlier) {
            if (is_digest(digest)) before.known.emplace(std::move(id), std::move(digest));
        }
    } catch (const std::bad_alloc&) {
        // Nothing is taken over then: every file is read.
        before = {};
    }
    return before;
}

std::optional<std::size_t> record_baseline(const Context& context, const std::string& name, int& error,
                                           const DigestsBefore* read_ahead) {
    error = 0;
    const std::string file = backup_file_name(name);
    const DirFd root(context.install_root);
    const DirFd package(root ? open_package_dir(root.get(), name) : -1);
    const DirFd dir(open_baselines_dir(context, package.get() >= 0));
    if (!package) {
        // Nothing there: nothing to compare with later either.
        if (dir) error = forget_baseline(context, dir.get(), file);
        else if (errno != ENOENT) error = errno;
        return std::nullopt;
    }
    if (!dir) {
        error = errno;
        return std::nullopt;
    }
    // A change that goes back to files hashed before (bun links them from
    // its cache) is recorded without reading them again.
    std::optional<DigestsBefore> read_now;
    const DigestsBefore& before = read_ahead ? *read_ahead : read_now.emplace(read_digests_before(context, name));
    std::size_t entries = 0;
    if ((error = write_baseline(context, dir.get(), root.get(), package.get(), name, before, entries))) {
        forget_stale_baseline(context, name);
        return std::nullopt;
    }
    return entries;
}

void forget_stale_baseline(const Context& context, const std::string& name) {
    // The earlier baseline describes what the change replaced: compared
    // with the new files it would call them all modified. Better none
    // until the next change or recordBaseline writes one.
    const std::string file = backup_file_name(name);
    const DirFd dir(open_baselines_dir(context, false));
    const int err = dir ? forget_baseline(context, dir.get(), file) : errno == ENOENT ? 0 : errno;
    if (err) {
        KLOG(Error, "Could not remove the baseline of " + name + " after failing to write the new one; verify compares with the old one",
             {{"file", context.install_root + "/" + kStateDirName + "/" + kBaselinesDirName + "/" + file}, {"error", os_error_text(err)}});
    }
}

BaselineCheck check_baseline(const Context& context, const std::string& name) {
    BaselineCheck check;
    const std::string file = backup_file_name(name);
    check.file = context.install_root + "/" + kStateDirName + "/" + kBaselinesDirName + "/" + file;
    const DirFd dir(open_baselines_dir(context, false));
    if (!dir) {
        if (errno != ENOENT) {
            check.state = BaselineCheck::State::Unreadable;
            check.reason = "its directory cannot be opened: " + os_error_text(errno);
        }
        return check;
    }
    std::optional<RecordedBaseline> recorded = read_baseline(dir.get(), file, name, check);
    if (!recorded) return check;
    check.state = BaselineCheck::State::Compared;
    BaselineComparison& result = check.comparison;

    const std::string package = package_path(name);
    const DirFd root(context.install_root);
    const DirFd package_fd(root ? open_package_dir(root.get(), name) : -1);
    int error = 0;
    const auto same = [](const std::string& path) { return path; };
    const auto seen_from_package = [&](const std::string& path) { return from_package(package, path); };
    {
        const std::vector<TreeEntry> now = package_fd ? list_tree(package_fd.get(), true, error) : std::vector<TreeEntry>{};
        compare_entries(now, "", *recorded->files, same, result);
    }
    BaselineComparison dependencies;
    if (recorded->dependencies && package_fd) {
        for (const std::string& dir_path : dependency_dirs(root.get(), package, package_fd.get())) {
            const DirFd dep(open_following(root.get(), dir_path, O_RDONLY | O_DIRECTORY));
            const std::vector<TreeEntry> now = dep ? list_tree(dep.get(), true, error) : std::vector<TreeEntry>{};
            compare_entries(now, dir_path + "/", *recorded->dependencies, seen_from_package, dependencies);
        }
    }
    list_missing(*recorded->files, same, result);
    if (recorded->dependencies) list_missing(*recorded->dependencies, seen_from_package, dependencies);
    for (auto [list, more] : {std::pair{&result.modified, &dependencies.modified}, std::pair{&result.missing, &dependencies.missing},
                              std::pair{&result.added, &dependencies.added}}) {
        list->insert(list->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
    }
    return check;
}

bool dependencies_replaced(const Context& context, const std::string& name) {
    const DirFd dir(open_baselines_dir(context, false));
    if (!dir) return false;
    BaselineCheck check;
    const std::optional<RecordedBaseline> recorded = read_baseline(dir.get(), backup_file_name(name), name, check);
    if (!recorded || !recorded->dependencies) return false;
    const DirFd root(context.install_root);
    const DirFd package_fd(root ? open_package_dir(root.get(), name) : -1);
    if (!package_fd) return false;
    // Each manifest once: the dependencies resolved now against those
    // recorded. A directory in one and not the other differs too.
    constexpr std::string_view kManifest = "/package.json";
    std::set<std::string> recorded_dirs;
    for (const auto& entry : *recorded->dependencies) {
        const std::string& path = entry.first;
        if (path.size() > kManifest.size() && path.ends_with(kManifest)) recorded_dirs.insert(path.substr(0, path.size() - kManifest.size()));
    }
    for (const std::string& dir_path : dependency_dirs(root.get(), package_path(name), package_fd.get())) {
        const auto was = recorded->dependencies->find(dir_path + std::string(kManifest));
        if (was == recorded->dependencies->end()) return true;
        recorded_dirs.erase(dir_path);
        const DirFd dep(open_following(root.get(), dir_path, O_RDONLY | O_DIRECTORY));
        const auto now = dep ? read_file_at(dep.get(), "package.json", 64u << 20, nullptr, O_NOFOLLOW) : std::nullopt;
        if (!now || now->size() != was->second.size || sha256_text(*now) != was->second.sha256) return true;
    }
    return !recorded_dirs.empty();
}

std::optional<BaselineComparison> compare_with_baseline(const Context& context, const std::string& name) {
    BaselineCheck check = check_baseline(context, name);
    if (check.state != BaselineCheck::State::Compared) return std::nullopt;
    return std::move(check.comparison);
}

}  // namespace kestrine
