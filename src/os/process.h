// Running a child process with its output captured.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrine {

/// How a child run ended, with everything it wrote.
struct ProcessOutcome {
    /// Lost: the child ran, but how it ended could not be learned (waiting
    /// for it failed).
    enum class Kind { NotStarted, Exited, Signaled, Lost };
    Kind kind = Kind::NotStarted;
    std::string error;  // NotStarted, Lost: "Description (os error N)"; NotStarted: or the NUL refusal
    int code = 0;       // Exited: exit status; Signaled: signal number
    std::string out;
    std::string err;
    /// The run outlasted its time limit and was ended for it.
    bool timed_out = false;
    /// NotStarted because a stop signal had arrived (run_processes).
    bool stopped = false;

    bool succeeded() const { return kind == Kind::Exited && code == 0; }
};

/// How much of each output stream of a child is kept: its first 64 KiB and
/// its last part (where tools put their errors), joined by a line that says
/// how much was left out.
inline constexpr std::size_t kChildOutputLimit = 1u << 20;
inline constexpr std::size_t kChildOutputHead = 64u << 10;

/// Keeps the first `head` bytes and the last `limit - head` bytes of a
/// stream of any length, in fixed memory.
class BoundedCapture {
public:
    explicit BoundedCapture(std::size_t limit = kChildOutputLimit, std::size_t head = kChildOutputHead);
    void append(const char* data, std::size_t size);
    /// What was kept; when bytes were left out, head and tail are joined by
    /// "\n[... N bytes left out ...]\n".
    std::string take();

private:
    std::size_t head_limit_, tail_limit_;
    std::string head_;
    std::string tail_;       ///< ring buffer once full
    std::size_t tail_pos_ = 0;  ///< next write position in the full ring
    std::uint64_t dropped_ = 0;
};

/// Runs `program` (looked up in the absolute entries of PATH, no shell) with
/// `args`, the inherited environment, standard input from /dev/null, and
/// standard output and error captured (bounded: see kChildOutputLimit;
/// standard output up to `out_limit`); in `cwd` when given. Both pipes are
/// drained together, so a child that fills one while we wait on the other
/// cannot deadlock.
///
/// The child starts in a process group of its own, so a terminal's signals
/// do not reach it, and nothing of the run outlives it: once the child has
/// exited its output is read for at most one more second, and whatever is
/// left of its group, or was handed to the service after leaving it (see
/// adopt_orphans), then gets SIGTERM (SIGKILL 5 s later), logged at warn
/// level. Signals go through pidfds to processes seen to be the run's, never
/// to a group number. Waits without a time limit otherwise, except that a
/// second stop signal ends the group the same way. `inherit_fd`, when not
/// -1, is passed on to this child (and no other).
/// Makes the service the one that orphans of its children are handed to
/// (a child subreaper), so that what a run starts and then leaves with
/// setsid is still found, and ended, when the run is over. Called once at
/// start-up.
void adopt_orphans();

/// `on_started`, when given, is called with the child's pid (its process
/// group's number too) once it runs, before its output is read. A run that
/// outlasts `time_limit` is ended as on a second stop signal, and says so
/// (timed_out).
ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::string>& cwd, int inherit_fd = -1,
                           std::size_t out_limit = kChildOutputLimit,
                           const std::function<void(long)>& on_started = nullptr,
                           std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

/// What a child run is: program, arguments, working directory, a
/// descriptor to pass on, and how much standard output to keep.
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    int inherit_fd = -1;
    std::size_t out_limit = kChildOutputLimit;
    /// Told the child's pid once it runs (the journal notes the run's group).
    std::function<void(long)> on_started = nullptr;
    /// How long the run may take; none: as long as it takes (a change is
    /// ended only by the service's stop).
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

/// Runs `commands` with at most `at_once` of them running at a time, each
/// as run_process runs one (its own group, output bounds and time limit),
/// all watched by one poll in the calling thread; the outcomes come in the
/// order of `commands`. Once a stop signal has arrived no command is started
/// any more: those left are answered NotStarted and `stopped`; a second
/// stop signal ends every running one. Several at once, an orphan that left
/// its group cannot be told to be one run's rather than another's: the
/// orphans handed to the service are ended once the last run is over
/// (logged as "Ending what the children left running"). With `at_once` 1,
/// one run_process after another.
std::vector<ProcessOutcome> run_processes(const std::vector<ChildCommand>& commands, std::size_t at_once);

/// How the package operations start `bun`, `npm` and `systemctl`: the one
/// production implementation spawns them with run_process; tests script
/// the outcomes.
class ChildRunner {
public:
    virtual ~ChildRunner() = default;
    virtual ProcessOutcome run(const ChildCommand& command) = 0;
    /// Several independent runs, answered in order, as run_processes runs
    /// them. This one runs them one after another through run(), none once
    /// a stop signal has arrived.
    virtual std::vector<ProcessOutcome> run_all(const std::vector<ChildCommand>& commands, std::size_t at_once);
};

/// The runner that spawns real processes (run_process).
ChildRunner& spawning_runner();

/// How a run that did not succeed ended, for messages: "<what> could not be
/// started: …", "<what> was killed by signal N", "<what> exited with
/// status N" or "<what> ran, but how it ended is unknown: …".
std::string describe_run(const std::string& what, const ProcessOutcome& run);

/// describe_run followed by ": " and the first line of the child's standard
/// error that starts with "error:", when there is one (bun's way of saying
/// what went wrong).
std::string describe_failed_run(const std::string& what, const ProcessOutcome& run);

}  // namespace kestrine
