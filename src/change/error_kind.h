// Why a change failed, in one word a program can act on: the kinds that a
// failed install, update or rollback names beside its message.
#pragma once


#include <string_view>

namespace kestrine {

enum class ErrorKind {
    None,           ///< the change succeeded
    NotFound,       ///< no such package or version (in the registry, or declared for a rollback)
    Network,        ///< the registry could not be reached, or answered with an error
    Invalid,        ///< the package name or version was refused; nothing ran
    Locked,         ///< stopped, or gave up, while waiting for another package-manager run
    Stopped,        ///< the service was stopping: the run was not started, or was ended
    Killed,         ///< the package manager was ended by a signal the service did not send
    RestoreFailed,  ///< the install root could not be put back, and needs recovery
    NoBackup,       ///< a rollback without a recorded version
    Failed,         ///< anything else
};


/// The kind of a failed package-manager run that exited by itself, from
/// what it printed on standard error: what the registry lacked, could not be
/// reached for, or answered with an error; Failed for everything else (a
/// failing lifecycle script, a full disk).
ErrorKind classify_package_manager_error(std::string_view error_output);

}  // namespace kestrine
