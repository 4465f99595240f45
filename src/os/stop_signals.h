// Stopping on SIGTERM, SIGINT or SIGHUP. The handlers only count signals and
// wake whoever waits; the request loop, the child runner and the install
// root lock decide what a signal means where they are.
#pragma once

namespace kestrine {

/// Installs the handlers (once; later calls do nothing). Until then no
/// signal is counted and stop_wake_fd() is -1.
void install_stop_handlers();

/// How many stop signals have arrived.
int stop_requests();

/// The last stop signal received, or 0.
int last_stop_signal();

/// A descriptor that becomes readable when a stop signal arrives, for
/// poll(); -1 when the handlers are not installed. Drain it with
/// drain_stop_wake_fd() after waking, then look at stop_requests().
int stop_wake_fd();
void drain_stop_wake_fd();

}  // namespace kestrine
