// Runs the real service binary in a private mount namespace in which a
// per-test temporary directory appears as /opt/kestrine, with a per-test
// directory of fake tools first on PATH. The host's /opt is never touched.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kestrine::testing {

struct RunResult {
    int exit_status = -1;  // -1 when ended by a signal
    std::string out;
    std::string err;
    std::string epilogue;

    /// The response lines written on standard output.
    std::vector<std::string> lines() const;
};

enum class Stdout { File, ClosedByReader };

/// How a run is fed and read, beyond the defaults.
struct RunOptions {
    Stdout out = Stdout::File;
    bool close_stdin = false;
    /// Deliver the input one byte at a time with a pause after each.
    bool trickle = false;
    /// Read this many response lines, then close standard output (0: off).
    std::size_t close_stdout_after_lines = 0;
    /// Shell text run inside the namespace before the service starts, with
    /// /opt/kestrine in place (for mounts that only the service should see).
    std::string prelude;
    /// Shell text run inside the namespace after the service ended; its
    /// standard output is returned in RunResult::epilogue.
    std::string epilogue;
    /// Run the service as the unprivileged user nobody.
    bool as_nobody = false;
    /// Run this command line (program and arguments, no shell) instead of
    /// the service, with the same streams; "$2" in the namespace script
    /// still names the service binary.
    std::vector<std::string> command;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    /// The install root as the test sees it (the service sees /opt/kestrine).
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& base() const { return base_; }

    /// Adds a fake tool on PATH. It appends "name|cwd|arg1|arg2..." to the
    /// call log, then runs `body` as /bin/sh script text.
    void add_fake(const std::string& name, const std::string& body);
    /// Puts a real program on PATH under `name` (a symbolic link).
    void link_tool(const std::string& name, const std::filesystem::path& target);
    /// Lines of the call log, oldest first.
    std::vector<std::string> calls() const;

    /// Extra directories appended to PATH after the fakes (before the
    /// system's own directories).
    void add_path(const std::filesystem::path& dir) { extra_path_.push_back(dir); }
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
    /// Leaves the system's directories off PATH, so only fakes and added
    /// directories are found (for "tool missing" cases).
    void without_system_path() { system_path_ = false; }

    /// Runs the binary with `input` on standard input (or a closed standard
    /// input when `close_stdin`) and waits for it.
    RunResult run(const std::string& input, Stdout out = Stdout::File, bool close_stdin = false);
    RunResult run(const std::string& input, const RunOptions& options);

    /// Writes a file below the install root, creating parent directories.
    void write_file(const std::filesystem::path& relative, const std::string& content) const;

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path bin_;
    std::vector<std::filesystem::path> extra_path_;
    std::map<std::string, std::string> env_;
    bool system_path_ = true;
};

/// A request line for `method` with id `id` and the given params JSON text
/// (omitted when empty).
std::string request(const std::string& id, const std::string& method, const std::string& params = "");

/// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& path);

}  // namespace kestrine::testing
