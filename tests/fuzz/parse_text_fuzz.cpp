// Fuzz target for the text-search XML functions: every in-memory search and
// in-place edit over the input, and the line-by-line copies over a stream of
// it. The first byte picks the output buffer size, so small buffers are hit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    int out_size = data[0] % 64 + 1;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* t = text.c_str();
    std::vector<char> out(static_cast<size_t>(out_size));

    parse_str(t, "<soft_link>", out.data(), out_size);
    std::string s;
    parse_str(t, "<a>", s);
    bool b = false;
    parse_bool(t, "suspend_network", b);
    parse_attr(t, "name", out.data(), out_size);
    extract_venue(t, "home", out.data(), out_size);
    non_ascii_escape(t, out.data(), out_size);

    std::string line_text = text;
    char* cursor = &line_text[0];
    while (sgets(out.data(), out_size, cursor)) {
    }

    std::vector<char> edit(text.c_str(), text.c_str() + text.size() + 1);
    edit.resize(edit.size() + static_cast<size_t>(out_size));
    int edit_size = static_cast<int>(edit.size());
    replace_element_contents(edit.data(), edit_size, "<a>", "</a>", "replacement text");
    str_replace(edit.data(), edit_size, "<b>", "<longer_b>");
    remove_element(edit.data(), "<c>", "</c>");

    MIOFILE mf;
    mf.init_buf_read(t);
    copy_element_contents(mf, "</a>", out.data(), out_size);
    char line[256];
    if (mf.fgets(line, sizeof(line))) skip_unrecognized(line, mf);

    FILE* f = fmemopen(&text[0], text.size(), "r");
    if (f) {
        char* dup = nullptr;
        if (dup_element(f, "project_preferences", &dup) == 0) free(dup);
        rewind(f);
        copy_element_contents(f, "</a>", out.data(), out_size);
        rewind(f);
        copy_element_contents(f, "</a>", s);
        fclose(f);
    }
    return 0;
}
