// The request loop: one line in, one answer out, strictly in order.
#pragma once

#include "root/install_root.h"
#include "service/streams.h"

#include <system_error>

namespace kestrine::service {

/// Serves requests from `in` until end of input or "shutdown". Returns an
/// empty error code then, or the error that stopped a response from being
/// written.
std::error_code run_event_loop(const Context& context, InputSource& in, OutputSink& out);

}  // namespace kestrine::service
