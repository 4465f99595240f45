/*
 * Builds a throwaway directory tree, runs a binary against it in a private mount namespace and
 * hands back what the run wrote. A test fills the tree and its fake tools through Sandbox; run()
 * then turns the options into a shell script, an environment and a set of redirections, spawns
 * unshare with them, feeds the input, waits, and reads the results from files under base_. Those
 * files are reused from run to run, while the fakes append to one calls.log, so calls() covers the
 * runs made so far.
 */
#include "harness.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrine::testing {
namespace fs = std::filesystem;

std::vector<std::string> RunResult::lines() const {
    std::vector<std::string> out_lines;
    std::istringstream in(out);
    // A last line without a newline still counts, and a final newline adds no empty line: "a\nb\n"
    // and "a\nb" both give two lines.
    for (std::string line; std::getline(in, line);) out_lines.push_back(line);
    return out_lines;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string request(const std::string& id, const std::string& method, const std::string& params) {
    // Id and method are pasted in without escaping, so they must hold no quotes or backslashes;
    // params must already be valid JSON on one line.
    std::string line = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    return line + "}\n";
}

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "kestrine-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern holds the real name only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    // The extra "opt" level is what run() binds over /opt, which makes root_ appear as
    // /opt/kestrine.
    root_ = base_ / "opt" / "kestrine";
    bin_ = base_ / "bin";
    fs::create_directories(root_);
    fs::create_directories(bin_);
    env_["NO_COLOR"] = "1";
    // Feeding a service that has already stopped must fail the write, not
    // kill the test.
    std::signal(SIGPIPE, SIG_IGN);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because fs::permissions follows them and would change a target outside
        // the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator does not visit base_ itself.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
}

void Sandbox::add_fake(const std::string& name, const std::string& body) {
    const fs::path script = bin_ / name;
    std::ofstream out(script, std::ios::binary);
    // printf repeats '|%s' for each argument, so "bun add x" run in /opt/kestrine logs
    // "bun|/opt/kestrine|add|x". The name and the log path stand in single quotes and must hold
    // none.
    out << "#!/bin/sh\n"
        << "{ printf '%s' '" << name << "'; printf '|%s' \"$PWD\" \"$@\"; printf '\\n'; } >> '"
        << (base_ / "calls.log").string() << "'\n"
        << body << "\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

void Sandbox::link_tool(const std::string& name, const fs::path& target) {
    fs::create_symlink(target, bin_ / name);
}

std::vector<std::string> Sandbox::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(base_ / "calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void Sandbox::write_file(const fs::path& relative, const std::string& content) const {
    // An absolute path given here would replace root_ instead of being joined to it.
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

RunResult Sandbox::run(const std::string& input, Stdout out_mode, bool close_stdin) {
    RunOptions options;
    options.out = out_mode;
    options.close_stdin = close_stdin;
    return run(input, options);
}

namespace {

// Closes the quotes around each single quote: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A reader that has gone ends the feeding quietly; this relies on SIGPIPE being ignored,
        // as the constructor arranges.
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

RunResult Sandbox::run(const std::string& input, const RunOptions& options) {
    const fs::path in_path = base_ / "stdin";
    const fs::path out_path = base_ / "stdout";
    const fs::path err_path = base_ / "stderr";
    const fs::path epilogue_path = base_ / "epilogue";
    std::ofstream(in_path, std::ios::binary) << input;
    // The epilogue file is written only when there is an epilogue, so an earlier run's text must
    // go first.
    fs::remove(epilogue_path);

    // The fakes' directory comes first, so a fake hides a system tool of the same name.
    std::string path_var = bin_.string();
    for (const fs::path& p : extra_path_) path_var += ":" + p.string();
    if (system_path_) path_var += ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

    std::vector<std::string> env_strings = {"PATH=" + path_var, "HOME=" + base_.string(), "LANG=C.UTF-8"};
    for (const auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
    // These pointers lead into env_strings, which must not change before the spawn.
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Inside the namespace: bind the sandbox's opt over /opt, run the
    // prelude, run the service, run the epilogue, exit with the service's
    // status.
    std::string script = "/bin/mount --bind \"$1\" /opt && cd / || exit 99\n";
    // The prelude runs in the shell that starts the service, so a umask or ulimit set there
    // carries over to it.
    script += options.prelude + "\n";
    std::string program = "\"$2\"";
    if (!options.command.empty()) {
        program.clear();
        for (const std::string& word : options.command) program += shell_quote(word) + " ";
    }
    const std::string service =
        options.as_nobody ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + program : program;
    // With exec, the process waited for becomes the service, so death by signal gives exit_status
    // -1. With an epilogue the shell stays and reports such a death as 128 plus the signal number.
    if (options.epilogue.empty()) {
        script += "exec " + service + "\n";
    } else {
        // The subshell keeps an exit in the epilogue from skipping the final exit with the
        // service's status.
        script += service + "\nstatus=$?\n(" + options.epilogue + ") </dev/null >\"$3\" 2>&1\nexit $status\n";
    }
    std::vector<std::string> args;
    if (geteuid() == 0) {
        args = {"unshare", "--mount", "--propagation", "private", "--"};
    } else {
        args = {"unshare", "--user", "--map-root-user", "--mount", "--"};
    }
    // The word "sh" fills $0, so the sandbox's opt is $1, the binary $2 and the epilogue file $3.
    args.insert(args.end(), {"/bin/sh", "-c", script, "sh", (base_ / "opt").string(), KESTRINE_BINARY,
                             epilogue_path.string()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    const bool read_lines = options.close_stdout_after_lines > 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.close_stdin) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else if (options.trickle) {
        // Close-on-exec keeps the child from holding the write end of its own input, which would
        // hide the end of input from it. The copy made by dup2 stays open.
        if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    }
    if (options.out == Stdout::File && !read_lines) {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start unshare");

    RunResult result;
    if (in_pipe[0] != -1) {
        // While this copy of the read end is open, writing to a stopped service would not fail.
        close(in_pipe[0]);
        for (char c : input) {
            write_all(in_pipe[1], &c, 1);
            usleep(2000);
        }
        close(in_pipe[1]);
    }
    if (out_pipe[0] != -1) {
        // Without this close, the read below would not see the end of output.
        close(out_pipe[1]);
        if (read_lines) {
            // Take whole lines until the count is reached, then go away.
            std::size_t lines = 0;
            char c;
            while (lines < options.close_stdout_after_lines && read(out_pipe[0], &c, 1) == 1) {
                result.out.push_back(c);
                if (c == '\n') ++lines;
            }
        }
        // When no line count is set, this comes right after the spawn, so the service finds its
        // output without a reader.
        close(out_pipe[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);

    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!read_lines) result.out = read_file(out_path);
    result.err = read_file(err_path);
    result.epilogue = read_file(epilogue_path);
    return result;
}

}  // namespace kestrine::testing
