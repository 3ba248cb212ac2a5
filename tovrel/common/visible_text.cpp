#include "tovrel/common/visible_text.h"

#include <cstdio>

namespace {

bool is_continuation(unsigned char u) { return (u & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `at` and its code point;
// 0 when the bytes there are no such sequence.
size_t utf8_sequence(const std::string& text, size_t at, unsigned long& code) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t len;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        code = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        code = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (at + len > text.size()) return 0;
    for (size_t i = 1; i < len; i++) {
        unsigned char u = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(u) || (i == 1 && (u < low || u > high))) return 0;
        code = (code << 6) | (u & 0x3f);
    }
    return len;
}

// C1 controls, and the marks that override or isolate the direction of text.
bool is_hidden_control(unsigned long code) {
    return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

void append_hex(std::string& out, const char* format, unsigned long value) {
    char hex[8];
    snprintf(hex, sizeof hex, format, value);
    out += hex;
}

}  // namespace

std::string visible_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            unsigned long code;
            size_t len = utf8_sequence(text, at, code);
            if (len == 0) {
                // A byte outside a sequence: 0x80-0x9F are C1 controls in 8-bit terminals.
                if (u <= 0x9f) append_hex(out, "\\x%02lx", u);
                else out += c;
                at++;
            } else {
                if (is_hidden_control(code)) append_hex(out, "\\u%04lx", code);
                else out.append(text, at, len);
                at += len;
            }
            continue;
        }
        if ((u >= 0x20 && u != 0x7f) || c == '\t' || c == '\n') {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else {
            append_hex(out, "\\x%02lx", u);
        }
        at++;
    }
    return out;
}
