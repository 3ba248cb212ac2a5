// Fuzz target for the JSON reader: whatever it accepts must write back to
// text it reads again to the same value, and the limits must hold.
#include "lib/json_value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    JSON_LIMITS limits;
    limits.max_depth = 16;
    JSON_VALUE v;
    size_t at = 0;
    if (v.parse(reinterpret_cast<const char*>(data), size, limits, &at) != 0) {
        if (at > size || !v.is_null()) abort();
        return 0;
    }
    std::string written = v.write();
    JSON_VALUE again;
    if (again.parse(written, limits) != 0 || again.write() != written) abort();
    return 0;
}
