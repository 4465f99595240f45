// Service health through the host's service manager.
#pragma once

#include "root/install_root.h"


#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine {

/// One queried service.
struct ServiceHealth {
    std::string name;    ///< the package directory's name
    std::string status;  ///< "ActiveState/SubState", or "unknown" when the query failed
    std::uint32_t pid = 0;
    /// Why the status is "unknown" when systemctl could not be asked or
    /// answered an error (its first line of standard error); absent when it
    /// answered.
    std::optional<std::string> reason;
};

struct HealthCheckResult {
    bool healthy = true;  ///< every service's sub-state is "running" (true for none)
    std::vector<ServiceHealth> services;
};

/// The three properties read from `systemctl show` output.
struct UnitState {
    std::string active = "unknown";
    std::string sub = "unknown";
    std::uint32_t pid = 0;
};

/// Reads "ActiveState=", "SubState=" and "MainPID=" lines; later lines win.
UnitState parse_systemctl_show(std::string_view output);

/// An optional "+" and decimal digits that fit in 32 bits; otherwise 0.
std::uint32_t parse_main_pid(std::string_view value);

/// Queries every listed package's service, one child at a time.
HealthCheckResult check_health(const Context& context);

}  // namespace kestrine
