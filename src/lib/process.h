// Running a child process with its output captured.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine {

/// How a child run ended, with everything it wrote.
struct ProcessOutcome {
    enum class Kind { NotStarted, Exited, Signaled };
    Kind kind = Kind::NotStarted;
    std::string error;  // NotStarted: "Description (os error N)" or the NUL refusal
    int code = 0;       // Exited: exit status; Signaled: signal number
    std::string out;
    std::string err;

    bool succeeded() const { return kind == Kind::Exited && code == 0; }
};

/// Runs `program` (looked up in the absolute entries of PATH, no shell) with
/// `args`, the inherited environment, standard input from /dev/null, and
/// standard output and error captured in full; in `cwd` when given. Both
/// pipes are drained together, so a child that fills one while we wait on
/// the other cannot deadlock. Waits without a time limit, except that a second stop signal sends the child
/// SIGTERM. `inherit_fd`, when not -1, is passed on to this child (and no
/// other).
ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::string>& cwd, int inherit_fd = -1);

/// How a run that did not succeed ended, for messages: "<what> could not be
/// started: …", "<what> was killed by signal N" or "<what> exited with
/// status N".
std::string describe_run(const std::string& what, const ProcessOutcome& run);

/// The first line of `text` that starts with "error:", or empty.
std::string first_error_line(std::string_view text);

}  // namespace kestrine
