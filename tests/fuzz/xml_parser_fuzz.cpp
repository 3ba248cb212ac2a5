// Fuzz target for the XML pull parser: the reader loop of every system file,
// with each item offered to one of the typed readers, over both the memory
// and the stdio stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// The result of parse_start is ignored, so text without a root element still goes through the
// loop, which ends at /root or when get_tag returns nonzero.
void read_items(XML_PARSER& xp) {
    xp.parse_start("root");
    char attrs[64];
    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.item_is_tag) continue;
        // A copy as large as item_text, so strcpy fits and the name stays fixed while a reader
        // moves the parser on.
        char name[sizeof(xp.item_text)];
        strcpy(name, xp.item_text);
        if (!strcmp(name, "/root")) break;
        char buf[256] = "";
        std::string s;
        int i = 0;
        long l = 0;
        unsigned long ul = 0;
        unsigned long long ull = 0;
        double d = 0;
        bool b = false;
        // The name's length picks the reader: "a" (1) goes to parse_string, and a 12-letter name
        // does too, since 12 % 11 is 1.
        switch (strlen(name) % 11) {
            case 0: xp.parse_str(name, buf, sizeof(buf)); break;
            case 1: xp.parse_string(name, s); break;
            case 2: xp.parse_int(name, i); break;
            case 3: xp.parse_long(name, l); break;
            case 4: xp.parse_ulong(name, ul); break;
            case 5: xp.parse_ulonglong(name, ull); break;
            case 6: xp.parse_double(name, d); break;
            case 7: xp.parse_bool(name, b); break;
            case 8: xp.copy_element(s); break;
            case 9: xp.parse_str(name, buf, 12); break;
            default: xp.skip_unexpected(name, false, "fuzz"); break;
        }
        // Still the empty string unless case 0 or 9 filled it.
        xml_unescape(buf);
        char escaped[64];
        xml_escape(name, escaped, sizeof(escaped));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    // The byte tested stays in the text: '<' is 0x3C, even, so input starting with a tag takes the
    // memory branch.
    if (size > 0 && data[0] & 1) {
        FILE* f = fmemopen(&text[0], size, "r");
        if (!f) return 0;
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        read_items(xp);
        fclose(f);
    } else {
        MIOFILE mf;
        // Only a pointer is passed, so reading stops at the first zero byte; the stdio branch gets
        // all the bytes.
        mf.init_buf_read(text.c_str());
        XML_PARSER xp(&mf);
        read_items(xp);
    }
    return 0;
}
