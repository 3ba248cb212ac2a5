// Test helper: an XML parser over an in-memory document, and the text that a
// writer prints into a memory buffer.
#pragma once

#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"

struct XmlDoc {
    explicit XmlDoc(const std::string& doc) : text(doc), xp(&mf) { mf.init_buf_read(text.c_str()); }
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
};

// Runs `write` on a MIOFILE over a large buffer and returns what it printed.
template <typename WRITE>
std::string written(WRITE write) {
    std::vector<char> buf(1 << 20);
    MIOFILE out;
    out.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    write(out);
    return std::string(buf.data());
}
