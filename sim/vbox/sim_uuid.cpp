/*
 * Makes, derives and checks UUID texts. Random and derived ones both fill 16 bytes, set the
 * version and variant bits and share one formatter, so they look alike to looks_like_uuid().
 */
#include "sim/vbox/sim_uuid.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

static std::string format_uuid(const unsigned char b[16]) {
    char out[40];
    snprintf(out, sizeof(out),
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
             b[13], b[14], b[15]);
    return out;
}

std::string new_uuid() {
    unsigned char b[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read counts as failure too, since the rest of the array would be uninitialized; all
    // 16 bytes then come from std::random_device.
    bool ok = fd >= 0 && read(fd, b, sizeof(b)) == static_cast<ssize_t>(sizeof(b));
    if (fd >= 0) close(fd);
    if (!ok) {
        std::random_device rd;
        for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
    }
    // The upper half of byte 6 becomes version 4 (0xab turns into 0x4b), and the top two bits of
    // byte 8 become 10, the standard variant (0xff turns into 0xbf).
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return format_uuid(b);
}

// The result depends on the text's bytes alone; changing a constant or the byte order below would
// give known images new UUIDs.
std::string uuid_from_text(const std::string& text) {
    // Two FNV-1a passes with different seeds fill the 128 bits.
    uint64_t h1 = 1469598103934665603ULL, h2 = 1099511628211ULL * 31;
    for (unsigned char c : text) {
        h1 = (h1 ^ c) * 1099511628211ULL;
        h2 = (h2 ^ c) * 1099511628211ULL + 0x9e3779b97f4a7c15ULL;
    }
    unsigned char b[16];
    for (int i = 0; i < 8; i++) {
        b[i] = static_cast<unsigned char>(h1 >> (8 * i));
        b[8 + i] = static_cast<unsigned char>(h2 >> (8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return format_uuid(b);
}

bool looks_like_uuid(const std::string& text) {
    std::string t = text;
    // Braces count only as a pair around exactly 36 characters.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); i++) {
        // Only dashes and hex digits are checked, in either case; version and variant are not.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}
