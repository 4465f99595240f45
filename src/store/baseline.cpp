#include "store/baseline.h"

#include "store/backup.h"
#include "store/state_dir.h"
#include "os/disk.h"
#include "root/json_files.h"
#include "os/files.h"
#include "os/tree.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <map>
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

nlohmann::json entry_json(const TreeEntry& e) {
    nlohmann::json j = {{"path", e.path}, {"type", type_name(e.type)}};
    if (e.type == TreeEntry::Type::File) {
        j["size"] = e.size;
        j["sha256"] = e.digest;
    } else if (e.type == TreeEntry::Type::Link) {
        j["target"] = e.target;
    }
    return j;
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
    const std::vector<TreeEntry> entries = list_tree(package.get(), true, error);
    if (error) return std::nullopt;
    nlohmann::json files = nlohmann::json::array();
    for (const TreeEntry& e : entries) files.push_back(entry_json(e));
    const auto manifest = read_json_file_at(package.get(), "package.json");
    const nlohmann::json doc = {{"package", name},
                                {"version", manifest ? string_member(*manifest, "version").value_or("unknown") : "unknown"},
                                {"files", std::move(files)}};
    if ((error = write_file_durably(*context.disk, dir.get(), backup_file_name(name), doc.dump(1) + "\n", 0600))) return std::nullopt;
    return entries.size();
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
        if (f.is_object() && f.contains("path") && f["path"].is_string()) recorded[f["path"].get<std::string>()] = &f;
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
        if (was.value("type", "") != type_name(e.type)) {
            result.modified.push_back(e.path);
        } else if (e.type == TreeEntry::Type::File) {
            if (was.value("size", std::uint64_t{0}) != e.size || was.value("sha256", "") != e.digest) result.modified.push_back(e.path);
        } else if (e.type == TreeEntry::Type::Link && was.value("target", "") != e.target) {
            result.modified.push_back(e.path);
        }
    }
    for (const auto& [path, was] : recorded) {
        if (was->value("type", "") != "directory") result.missing.push_back(path);
    }
    return result;
}

}  // namespace kestrine
