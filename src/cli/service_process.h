// The operator command's connection to the service: a kestrine-core child
// spoken to through a pipe, one request and one answer at a time.
#pragma once

#include "protocol/messages.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

namespace kestrine::cli {

/// The service program to start: `override_path` when given, else the
/// kestrine-core beside this program, else the first one on PATH.
std::string find_service(const std::optional<std::string>& override_path);

/// An answer, or why there is none (the service could not be started, or
/// ended or broke the protocol before answering).
using Reply = std::variant<protocol::Response, protocol::ErrorResponse, std::string>;

/// Counts SIGINT, SIGTERM and SIGHUP from now on instead of dying of them,
/// so that the service can be stopped the way it asks: the first signal
/// lets the running operation finish, a second ends it.
void install_interrupt_handlers();
/// How many of those signals have arrived.
int interrupts();

/// What the service is doing while an answer is awaited.
struct Progress {
    double seconds = 0;
    /// "waiting for another package-manager run (pid N (bun))" while the
    /// service waits for the install-root lock, else empty.
    std::string waiting;
};

class ServiceProcess {
public:
    /// Starts `program` in a process group of its own, so that a terminal's
    /// Ctrl-C reaches only this command, which passes it on. Its log goes to
    /// our standard error when KESTRINE_LOG is set; otherwise only what it
    /// says about waiting for the lock is read (into Progress).
    /// Starts `program`; its log lines are coloured only with `log_colour`
    /// (the --color the operator chose, for standard error).
    ServiceProcess(const std::string& program, bool log_colour);
    /// Asks the service to shut down and waits for it (and so for anything
    /// it runs).
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    /// Why the service could not be started, or empty.
    const std::string& start_error() const { return start_error_; }

    /// Sends one request and waits for its answer, calling `tick` about ten
    /// times a second meanwhile. Each stop signal that arrives meanwhile is
    /// passed on to the service as SIGTERM.
    Reply call(const std::string& method, const std::optional<nlohmann::json>& params,
               const std::function<void(const Progress&)>& tick = {});

private:
    void read_log();

    pid_t pid_ = -1;
    int to_service_ = -1;
    int from_service_ = -1;
    int log_ = -1;
    bool pass_log_ = false;
    int signals_passed_ = 0;
    std::string pending_;
    std::string log_pending_;
    std::string waiting_;
    std::string start_error_;
    unsigned next_id_ = 1;
};

}  // namespace kestrine::cli
