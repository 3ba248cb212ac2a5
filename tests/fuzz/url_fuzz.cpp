// Feeds arbitrary text to the URL functions; every output buffer sits in a
// larger one so that a write past the size given shows up.
#include "lib/url.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const int SIZE = 64;

void check_guard(const char* buf) {
    for (int i = SIZE; i < SIZE + 16; i++) {
        if (buf[i] != 'G') abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* in = text.c_str();

    PARSED_URL parsed;
    parse_url(in, parsed);

    char buf[SIZE + 16];
    memset(buf, 'G', sizeof(buf));
    escape_url(in, buf, SIZE);
    check_guard(buf);
    escape_url_readable(in, buf, SIZE);
    check_guard(buf);
    escape_project_url(in, buf, SIZE);
    check_guard(buf);
    valid_master_url(in);

    std::string canonical(in);
    canonicalize_master_url(canonical);
    std::string unescaped(in);
    unescape_url(&unescaped[0], static_cast<int>(unescaped.size() + 1));

    memset(buf, 'G', sizeof(buf));
    strncpy(buf, in, SIZE - 1);
    buf[SIZE - 1] = 0;
    canonicalize_master_url(buf, SIZE);
    check_guard(buf);
    c2x(buf, SIZE);
    check_guard(buf);
    return 0;
}
