// Stopping on SIGTERM, SIGINT or SIGHUP. The handlers only count signals and
// wake whoever waits; what the signals mean is said here, once: the first
// lets the request in flight finish (its running child included) and starts
// nothing new; the second ends the running child too.
#pragma once

namespace kestrine {

/// Installs the handlers (once; later calls do nothing). Until then no
/// signal is counted and stop_wake_fd() is -1.
void install_stop_handlers();

/// How many stop signals have arrived.
int stop_requests();

/// Whether anything new may start: a package-manager run, a re-sync, a
/// wait for the install-root lock. False once a stop signal has arrived.
inline bool may_start_run() { return stop_requests() == 0; }
/// Whether the service is stopping: the loop answers the request in flight
/// and reads no other, and a wait for input ends.
inline bool stopping() { return stop_requests() > 0; }
/// Whether the running child must be ended now: a second stop signal came.
inline bool must_end_child() { return stop_requests() >= 2; }

/// The last stop signal received, or 0.
int last_stop_signal();

/// A descriptor that becomes readable when a stop signal arrives, for
/// poll(); -1 when the handlers are not installed. Drain it with
/// drain_stop_wake_fd() after waking, then look at stop_requests().
int stop_wake_fd();
void drain_stop_wake_fd();

}  // namespace kestrine
