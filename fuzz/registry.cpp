// Registry files: any text either parses or throws std::runtime_error, and what parses writes back
// to a text that parses to the same text again.
#include "platform/registry.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const platform::Registry reg = platform::Registry::parse(text);
        const std::string once = reg.serialize();
        if (platform::Registry::parse(once).serialize() != once)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
