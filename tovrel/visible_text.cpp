/*
 * Copies text byte by byte, escaping control bytes; bytes from 0x80 up pass unchanged, so UTF-8
 * survives.
 */
#include "tovrel/visible_text.h"

#include <cstdio>

std::string visible_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7f) || c == '\t' || c == '\n') {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else {
            // Four characters and the terminating null.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out;
}
