// What the operator command learns of where its output goes: whether to
// colour it, whether a spinner can be drawn, and how wide the terminal is.
#pragma once

#include "cli/render.h"

#include <string>

namespace kestrine::cli {

/// A terminal that takes escape sequences: not a pipe, and not TERM=dumb.
bool capable_terminal(int fd);

/// --color: auto is on for a terminal that can show it, unless NO_COLOR.
bool colour_wanted(const std::string& mode, int fd);

/// The character set and width of the terminal on `fd` (no width limit when
/// it is not one).
Terminal terminal_of(int fd);

}  // namespace kestrine::cli
