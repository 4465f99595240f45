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

class ServiceProcess {
public:
    /// Starts `program`. Its log goes to our standard error, off unless
    /// KESTRINE_LOG says otherwise, so that only our own messages show.
    explicit ServiceProcess(const std::string& program);
    /// Asks the service to shut down and waits for it.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    /// Why the service could not be started, or empty.
    const std::string& start_error() const { return start_error_; }

    /// Sends one request and waits for its answer, calling `tick` about ten
    /// times a second meanwhile (with the seconds waited so far).
    Reply call(const std::string& method, const std::optional<nlohmann::json>& params,
               const std::function<void(double)>& tick = {});

private:
    pid_t pid_ = -1;
    int to_service_ = -1;
    int from_service_ = -1;
    std::string pending_;
    std::string start_error_;
    unsigned next_id_ = 1;
};

}  // namespace kestrine::cli
