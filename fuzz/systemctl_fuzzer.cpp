// The parser of `systemctl show` output.
#include "ops/health.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Both results are dropped: a run fails only if a parser crashes, hangs or throws.
    kestrine::parse_systemctl_show(text);
    kestrine::parse_main_pid(text);
    return 0;
}
