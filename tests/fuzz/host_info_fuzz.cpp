// Fuzz target for the host description reader (coprocessors and OpenCL
// records included). The first byte's low bit selects benchmarks only; the
// record read is then written and summarised.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/hostinfo.h"
#include "lib/miofile.h"
#include "lib/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    HOST_INFO host;
    host.parse(xp, data[0] & 1);

    std::vector<char> buf(1 << 18);
    MIOFILE out;
    out.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    host.write(out, true, true);
    out.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    host.coprocs.write_xml(out, true);
    char summary[256];
    host.coprocs.summary_string(summary, sizeof(summary));
    return 0;
}
