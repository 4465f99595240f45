// Texts that the service writes and the operator command reads: named once,
// so that neither side can change them alone.
#pragma once

#include <string_view>

namespace kestrine::notices {

/// The log line of a change that waits for another package-manager run on
/// the install root, and its field naming the process that holds the lock
/// ("pid N (comm)").
inline constexpr std::string_view kLockWait = "Waiting for another package-manager run on the install root to finish";
inline constexpr std::string_view kLockHolderField = "holder";

/// The start of the message of a change whose package manager could not be
/// started; the operating system's error text follows (for a missing `bun`,
/// that of ENOENT).
inline constexpr std::string_view kAddNotRun = "Failed to run bun add: ";
/// The start of the message of a package-manager run that failed.
inline constexpr std::string_view kAddFailed = "bun add failed: ";
/// The same two for a remove.
inline constexpr std::string_view kRemoveNotRun = "Failed to run bun remove: ";
inline constexpr std::string_view kRemoveFailed = "bun remove failed: ";

/// The start of the message of every change while a change that was cut
/// short (a crash, a SIGKILL, a power loss) could not be finished or undone;
/// why follows.
inline constexpr std::string_view kNeedsRecovery = "The install root needs recovery: ";

/// The start of the message of a change refused for the package name or the
/// version it asked for (a usage error for the operator command).
inline constexpr std::string_view kInvalidName = "Invalid package name: ";
inline constexpr std::string_view kInvalidVersion = "Invalid version: ";

}  // namespace kestrine::notices
