// Fuzz target for the init data reader: the input is read as init_data.xml,
// and the record read is written out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "api/app_init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    APP_INIT_DATA aid;
    parse_init_data_file(in, aid);
    fclose(in);
    FILE* out = fopen("/dev/null", "w");
    if (out) {
        write_init_data_file(out, aid);
        fclose(out);
    }
    APP_INIT_DATA copy(aid);
    copy = aid;
    return 0;
}
