// The JSON file readers: the same bytes as root manifest, package manifest,
// backup record and audit report.
#include "fixture.h"
#include "ops/audit.h"
#include "store/backup.h"
#include "root/installed_version.h"
#include "ops/listing.h"
#include "protocol/json_reader.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrine;
    // The fixture's context is copied and given an install root of its own, so the files
    // overwritten in each run leave the shared fixture as it was built.
    static const Context context = [] {
        Context c = fuzz::fixture();
        c.install_root += "-files";
        return c;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    protocol::read_json_document(text);
    // The files must be in place before the readers below run; each write truncates, so nothing of
    // a longer earlier input remains.
    fuzz::write(context.root_manifest(), text);
    fuzz::write(context.scope_dir() + "/agent/package.json", text);
    fuzz::write(context.backups_dir() + "/tavrin-agent.json", text);
    get_installed_version(context, "@tavrin/agent");
    list_packages(context);
    read_backup_version(context, "@tavrin/agent");
    parse_audit_output(text);
    return 0;
}
