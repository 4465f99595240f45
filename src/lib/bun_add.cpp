#include "lib/bun_add.h"

#include "lib/process.h"
#include "base/text.h"

namespace kestrine {

std::string AddOutcome::message() const {
    return (kind == Kind::NotRun ? "Failed to run bun add: " : "bun add failed: ") + text;
}

AddOutcome run_bun_add(const Context& context, const std::string& package_argument, const InstallRootLock& lock) {
    if (lock.interrupted()) return {AddOutcome::Kind::NotRun, InstallRootLock::kInterruptedText};
    const ProcessOutcome run = run_process("bun", {"add", package_argument}, context.install_root, lock.fd());
    switch (run.kind) {
        case ProcessOutcome::Kind::NotStarted: return {AddOutcome::Kind::NotRun, run.error};
        case ProcessOutcome::Kind::Exited:
            if (run.code == 0) return {AddOutcome::Kind::Succeeded, {}};
            break;
        case ProcessOutcome::Kind::Signaled: break;
    }
    return {AddOutcome::Kind::Failed, decode_utf8_lossy(run.err)};
}

}  // namespace kestrine
