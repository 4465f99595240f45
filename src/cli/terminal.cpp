/*
 * Tells callers what a file descriptor can show, from isatty, the window size, TERM and NO_COLOR.
 */
#include "cli/terminal.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrine::cli {

bool capable_terminal(int fd) {
    const char* term = std::getenv("TERM");
    return ::isatty(fd) && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

bool colour_wanted(const std::string& mode, int fd) {
    if (mode == "always") return true;
    if (mode == "never") return false;
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    return capable_terminal(fd) && (no_color == nullptr || *no_color == '\0');
}

Terminal terminal_of(int fd) {
    Terminal terminal;
    terminal.symbols.utf8 = utf8_locale();
    winsize size{};
    // A terminal that reports zero columns gets no limit, as a pipe does.
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) terminal.columns = size.ws_col;
    return terminal;
}

}  // namespace kestrine::cli
