/*
 * Reads three numbers from the start of a version text, then chooses names and wording by
 * comparing against them. The revision alone is taken from the text again when asked for.
 */
#include "sim/vbox/release.h"

#include <cstdio>

RELEASE RELEASE::from_text(const std::string& text) {
    RELEASE r;
    r.version_text = text;
    int a, b, c;
    // %d stops at the first non-digit, so "7.0.14r161095" gives 7, 0 and 14; a partial match such
    // as "7.1" leaves the defaults untouched.
    if (sscanf(text.c_str(), "%d.%d.%d", &a, &b, &c) == 3) {
        r.major = a;
        r.minor = b;
        r.build = c;
    }
    return r;
}

RELEASE RELEASE::current() { return from_text("7.0.14r161095"); }

bool RELEASE::at_least(int maj, int min, int bld) const {
    if (major != maj) return major > maj;
    if (minor != min) return minor > min;
    return build >= bld;
}

std::string RELEASE::component(const char* base) const {
    std::string name = base;
    if (name != "SessionMachine" && at_least(5, 0)) name += "Wrap";
    return name;
}

const char* RELEASE::product() const {
    return at_least(7, 1) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
}

std::string RELEASE::number() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string RELEASE::revision() const {
    size_t r = version_text.rfind('r');
    // With no digits-only tail after the last 'r', the fixed number is returned.
    if (r != std::string::npos && r + 1 < version_text.size()) {
        std::string digits = version_text.substr(r + 1);
        if (digits.find_first_not_of("0123456789") == std::string::npos) return digits;
    }
    return "161095";
}
