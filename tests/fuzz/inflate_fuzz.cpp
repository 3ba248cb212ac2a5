// Fuzz target for the deflate and gzip decoder, which reads compressed logs
// from anywhere: the input is taken as a gzip file and as a raw deflate
// stream. The decoder must stay inside its input and within the output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const size_t limit = 1 << 20;
    std::string out;
    gunzip(data, size, out, limit);
    if (out.size() > limit) abort();
    out.clear();
    size_t used = 0;
    if (inflate_raw(data, size, out, limit, &used) == 0 && used > size) abort();
    if (out.size() > limit) abort();
    return 0;
}
