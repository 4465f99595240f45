#include "store/baseline.h"

#include "store/backup.h"
#include "store/state_dir.h"
#include "os/disk.h"
#include "root/json_files.h"
#include "os/files.h"
#include "os/tree.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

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

/// The package's directory, links followed as operators link packages in.
int open_package_dir(const Context& context, const std::string& name) {
    const DirFd root(context.install_root);
    if (!root) return -1;
    return open_following(root.get(), "node_modules/" + name, O_RDONLY | O_DIRECTORY);
}

/// Puts `bytes` in `j` as `name` when they are UTF-8, else as `name`_hex in
/// hex: a file name or link target may be any bytes, and JSON text holds
/// only UTF-8.
void put_bytes(nlohmann::json& j, const std::string& name, const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (is_valid_utf8(bytes)) {
        j[name] = bytes;
        return;
    }
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    }
    j[name + "_hex"] = std::move(hex);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// What put_bytes stored as `name`; absent when neither form is there.
std::optional<std::string> get_bytes(const nlohmann::json& j, const std::string& name) {
    if (auto text = string_member(j, name)) return text;
    const auto hex = string_member(j, name + "_hex");
    if (!hex || hex->size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex->size() / 2);
    for (std::size_t k = 0; k < hex->size(); k += 2) {
        const int high = hex_digit((*hex)[k]), low = hex_digit((*hex)[k + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

/// The size member of a recorded entry, 0 when it is missing or not a size
/// (a baseline edited by hand must not throw).
std::uint64_t recorded_size(const nlohmann::json& j) {
    const auto it = j.find("size");
    if (it == j.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

nlohmann::json entry_json(const TreeEntry& e) {
    nlohmann::json j = {{"type", type_name(e.type)}};
    put_bytes(j, "path", e.path);
    if (e.type == TreeEntry::Type::File) {
        j["size"] = e.size;
        j["sha256"] = e.digest;
    } else if (e.type == TreeEntry::Type::Link) {
        put_bytes(j, "target", e.target);
    }
    return j;
}

/// The baseline of the package open as `package_fd`, as the file holds it,
/// and the number of entries in it; absent with `error` set. It runs after
/// every change and in recovery at start-up, so nothing the package holds
/// may make it throw: a tree too large for memory is an error like any
/// other.
std::optional<std::string> baseline_text(int package_fd, const std::string& name, std::size_t& entries, int& error) {
    try {
        const std::vector<TreeEntry> tree = list_tree(package_fd, true, error);
        if (error) return std::nullopt;
        nlohmann::json files = nlohmann::json::array();
        for (const TreeEntry& e : tree) files.push_back(entry_json(e));
        const auto manifest = read_json_file_at(package_fd, "package.json");
        const nlohmann::json doc = {{"package", name},
                                    {"version", manifest ? string_member(*manifest, "version").value_or("unknown") : "unknown"},
                                    {"files", std::move(files)}};
        entries = tree.size();
        // Every path is UTF-8 or hex by now and the version was read as
        // JSON text, but a name that is not UTF-8 is still refused, not
        // thrown.
        return doc.dump(1) + "\n";
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (const nlohmann::json::type_error&) {
        error = EILSEQ;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> record_baseline(const Context& context, const std::string& name, int& error) {
    error = 0;
    const DirFd package(open_package_dir(context, name));
    const DirFd dir(open_baselines_dir(context, package.get() >= 0));
    if (!package) {
        // Nothing there: nothing to compare with later either.
        if (dir && ::unlinkat(dir.get(), backup_file_name(name).c_str(), 0) == 0) context.disk->sync(dir.get());
        if (errno != ENOENT) error = errno;
        return std::nullopt;
    }
    if (!dir) {
        error = errno;
        return std::nullopt;
    }
    std::size_t entries = 0;
    const std::optional<std::string> text = baseline_text(package.get(), name, entries, error);
    if (!text) return std::nullopt;
    if ((error = write_file_durably(*context.disk, dir.get(), backup_file_name(name), *text, 0600))) return std::nullopt;
    return entries;
}

std::optional<BaselineComparison> compare_with_baseline(const Context& context, const std::string& name) {
    const DirFd dir(open_baselines_dir(context, false));
    if (!dir) return std::nullopt;
    const auto doc = read_json_file_at(dir.get(), backup_file_name(name));
    if (!doc || !doc->is_object() || string_member(*doc, "package") != name) return std::nullopt;
    const auto files = doc->find("files");
    if (files == doc->end() || !files->is_array()) return std::nullopt;
    std::map<std::string, const nlohmann::json*> recorded;
    for (const auto& f : *files) {
        if (auto path = get_bytes(f, "path")) recorded[std::move(*path)] = &f;
    }
    BaselineComparison result;
    const DirFd package(open_package_dir(context, name));
    int error = 0;
    const std::vector<TreeEntry> now = package ? list_tree(package.get(), true, error) : std::vector<TreeEntry>{};
    for (const TreeEntry& e : now) {
        const auto it = recorded.find(e.path);
        if (it == recorded.end()) {
            if (e.type != TreeEntry::Type::Directory) result.added.push_back(e.path);
            continue;
        }
        const nlohmann::json& was = *it->second;
        recorded.erase(it);
        if (string_member(was, "type").value_or("") != type_name(e.type)) {
            result.modified.push_back(e.path);
        } else if (e.type == TreeEntry::Type::File) {
            if (recorded_size(was) != e.size || string_member(was, "sha256").value_or("") != e.digest) result.modified.push_back(e.path);
        } else if (e.type == TreeEntry::Type::Link && get_bytes(was, "target").value_or("") != e.target) {
            result.modified.push_back(e.path);
        }
    }
    for (const auto& [path, was] : recorded) {
        if (string_member(*was, "type").value_or("") != "directory") result.missing.push_back(path);
    }
    return result;
}

}  // namespace kestrine
