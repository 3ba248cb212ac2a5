// Fuzz target for the global preferences reader. The first byte picks the
// host venue; the record read is then written in full and as a subset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const char* venues[] = {"", "home", "work", "school"};
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue;
    prefs.parse(xp, venues[data[0] % 4], found_venue, mask);

    std::vector<char> buf(1 << 16);
    MIOFILE out;
    out.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    prefs.write(out);
    out.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    prefs.write_subset(out, mask);
    prefs.cpu_hours.suspended(1.7e9);
    prefs.net_hours.mode();
    return 0;
}
