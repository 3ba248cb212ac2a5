/*
 * Converts option text to numbers and flags, writing the caller's variable only on success, so a
 * default put there beforehand survives a refused text.
 */
#include "sim/client/text_values.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

bool text_to_int(const std::string& text, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use: "5s" leaves end at "s" and is refused.
    // The INT_MIN and INT_MAX tests matter where long is wider than int.
    if (errno != 0 || *end != '\0' || end == text.c_str() || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool text_to_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan", which isfinite turns away.
    if (errno != 0 || *end != '\0' || end == text.c_str() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

bool text_to_bool(const std::string& text, bool& value) {
    if (text == "1" || text == "yes" || text == "true" || text == "on") {
        value = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false" || text == "off") {
        value = false;
        return true;
    }
    return false;
}
