#include "lib/backup.h"

#include "lib/bun_add.h"
#include "lib/files.h"
#include "lib/installed_version.h"
#include "logging/logger.h"
#include "protocol/messages.h"

namespace kestrine {

void to_json(nlohmann::json& j, const RollbackResult& r) {
    j = {{"success", r.success},
         {"previous_version", r.previous_version},
         {"current_version", r.current_version},
         {"message", r.message}};
}

std::string backup_file_path(const Context& context, const std::string& name) {
    std::string file;
    file.reserve(name.size() + 5);
    for (char c : name) {
        if (c == '@') continue;
        file.push_back(c == '/' ? '-' : c);
    }
    return context.backups_dir() + "/" + file + ".json";
}

std::string backup_record_text(const std::string& name, const std::string& version) {
    std::string text = "{\n  \"package\": ";
    protocol::append_json_string(text, name);
    text += ",\n  \"version\": ";
    protocol::append_json_string(text, version);
    text += "\n}";
    return text;
}

bool write_backup(const Context& context, const std::string& name, const std::string& version) {
    create_dir_all(context.backups_dir());  // a failure shows in the write below
    return replace_file_atomically(backup_file_path(context, name), backup_record_text(name, version)) == 0;
}

std::optional<std::string> read_backup_version(const Context& context, const std::string& name) {
    const auto doc = read_json_file(backup_file_path(context, name));
    return doc ? string_member(*doc, "version") : std::nullopt;
}

RollbackResult rollback_package(const Context& context, const std::string& name) {
    if (refuse_option_like_name(name)) return {false, "unknown", "unknown", invalid_name_message(name)};
    KLOG(Info, "Rolling back " + name);
    const std::optional<std::string> current = get_installed_version(context, name);
    if (!current) return {false, "unknown", "unknown", "Package not installed"};
    const std::optional<std::string> backup = read_backup_version(context, name);
    if (!backup) return {false, *current, *current, "No backup found"};
    const AddOutcome outcome = run_bun_add(context, name + "@" + *backup);
    if (outcome.kind != AddOutcome::Kind::Succeeded) return {false, *current, *current, outcome.message()};
    KLOG(Info, "Rolled back " + name + " from " + *current + " to " + *backup);
    return {true, *current, *backup, "Rolled back " + name};
}

}  // namespace kestrine
