#include "lib/str_util.h"

#include <cstring>
#include <ctime>

namespace {

bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int strip_whitespace(char* text) {
    char* start = text;
    while (is_ascii_space(static_cast<unsigned char>(*start))) start++;
    if (start != text) strcpy_overlap(text, start);
    size_t n = strlen(text);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(text[n - 1]))) n--;
    text[n] = 0;
    return static_cast<int>(n);
}

void strip_whitespace(std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && is_ascii_space(static_cast<unsigned char>(text[begin]))) begin++;
    size_t end = text.size();
    while (end > begin && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) end--;
    text = text.substr(begin, end - begin);
}

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

const char* time_to_string(double t) {
    static thread_local char buf[100];
    if (t == 0) return "---";
    time_t x = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&x, &tm);
    strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm);
    return buf;
}
