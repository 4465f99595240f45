// The service's own directory in the install root, where its records live:
//   .kestrine/change/     the journal of the change under way
//   .kestrine/baselines/  each package's files as the last change left them
//   .kestrine/resolved/   what resolved each backup record's version
#pragma once

#include "root/install_root.h"

#include <string>

namespace kestrine {

/// The service's own directory in the install root.
inline constexpr const char* kStateDirName = ".kestrine";

/// Opens `.kestrine/<sub>` (`.kestrine` itself when `sub` is empty), never
/// through a link. With `create`, what is missing is made (mode 0700) and
/// each new name synced into its parent first. The descriptor, or -1 with
/// errno set.
int open_state_dir(const Context& context, const std::string& sub, bool create);

}  // namespace kestrine
