#include "tovrel/vbm_output.h"

#include <cstring>

#include "lib/str_util.h"

bool vbm_line_value(const std::string& output, const char* label, std::string& value) {
    if (!vbm_text_between(output, label, '\n', value)) return false;
    strip_whitespace(value);
    return true;
}

bool vbm_text_between(const std::string& output, const char* open, char close, std::string& value) {
    size_t pos = output.find(open);
    if (pos == std::string::npos) return false;
    pos += strlen(open);
    size_t end = output.find(close, pos);
    value = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return true;
}
