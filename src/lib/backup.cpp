#include "lib/backup.h"

#include "lib/json_files.h"
#include "os/files.h"
#include "base/text.h"
#include "logging/logger.h"
#include "protocol/messages.h"

#include <unistd.h>

namespace kestrine {


std::string backup_file_name(const std::string& name) {
    std::string file;
    file.reserve(name.size() + 5);
    for (char c : name) {
        if (c == '@') continue;
        file.push_back(c == '/' ? '-' : c);
    }
    return file + ".json";
}

std::string backup_file_path(const Context& context, const std::string& name) {
    return context.backups_dir() + "/" + backup_file_name(name);
}

std::string backup_record_text(const std::string& name, const std::string& version) {
    std::string text = "{\n  \"package\": ";
    protocol::append_json_string(text, name);
    text += ",\n  \"version\": ";
    protocol::append_json_string(text, version);
    text += "\n}";
    return text;
}

// The backups directory is opened without following a link, and records are
// named relative to it: a "backups" that is a symbolic link is no place to
// write as root, nor a place to read a record from.
PendingBackup::PendingBackup(const Context& context, const std::string& name, const std::string& version) {
    create_dir_all(context.backups_dir());  // a failure shows in the open below
    dir_fd_ = open_directory_nofollow(context.backups_dir());
    if (dir_fd_ < 0) {
        error_ = errno;
        return;
    }
    staged_.emplace(dir_fd_, backup_file_name(name), backup_record_text(name, version));
}

PendingBackup::~PendingBackup() {
    staged_.reset();  // removes an uncommitted record before its directory is closed
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

int PendingBackup::commit() { return error_ ? error_ : staged_->commit(); }

bool write_backup(const Context& context, const std::string& name, const std::string& version) {
    return PendingBackup(context, name, version).commit() == 0;
}

std::optional<std::string> read_backup_version(const Context& context, const std::string& name) {
    const int dir = open_directory_nofollow(context.backups_dir());
    if (dir < 0) return std::nullopt;
    const auto doc = read_json_file_at(dir, backup_file_name(name));
    ::close(dir);
    if (!doc) return std::nullopt;
    // Different names share one file name; a record that says it belongs to
    // another package is not this one's backup.
    const auto package = doc->is_object() ? doc->find("package") : doc->end();
    if (doc->is_object() && package != doc->end() && *package != name) return std::nullopt;
    return string_member(*doc, "version");
}

}  // namespace kestrine
