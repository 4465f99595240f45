// Finding a program to start the way a root-run service must: only in the
// absolute entries of PATH. Relative and empty entries would be looked up
// wherever the process or its child happens to be, such as the install root,
// where they would find a package's own files.
#pragma once

#include <string>
#include <string_view>

namespace kestrine {

/// An existing regular file that may be executed.
bool is_executable_file(const std::string& path);

/// The first executable regular file named `program` in an absolute entry of
/// PATH ("/bin:/usr/bin" when PATH is unset), in `found`. 0, or ENOENT, or
/// EACCES when only files that may not be executed were found.
int find_in_path(std::string_view program, std::string& found);

}  // namespace kestrine
