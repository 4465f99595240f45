// A whole input stream through the request loop: reading, dispatch, every
// handler on a small fixture, and writing.
#include "fixture.h"
#include "service/event_loop.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrine;
    const Context& context = fuzz::fixture();
    service::StringInput in(std::string(reinterpret_cast<const char*>(data), size), 7);
    service::StringOutput out;
    service::run_event_loop(context, in, out);
    return 0;
}
