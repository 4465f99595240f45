// Whose install root it is. What the package manager runs as root is decided
// by the files in the install root (the manifest's scripts, the registry and
// scope settings, the unpacked packages), so a change starts only when no
// other user can have changed them.
#pragma once

#include "root/install_root.h"

#include <optional>
#include <string>

namespace kestrine {

/// The refusal of a change, logged at error level: "Refusing to change
/// packages: PATH is " and what is wrong, when the install root, one of its
/// parents, or one of the files and directories the package manager reads
/// there is owned by another user than the service's or root, or writable
/// by its group or by others. A file linked in from elsewhere is checked
/// where it leads, with every directory on the way there; of those, a
/// sticky one above the file's own directory (as /tmp) may be writable by
/// all. Absent when the change may go on.
std::optional<std::string> refuse_untrusted_root(const Context& context);

}  // namespace kestrine
