#include "lib/crash_report.h"

#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/crash_texts.h"
#include "lib/version.h"

namespace {

constexpr int MAX_FRAMES = 128;

}  // namespace

void crash_report_write(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(2, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void crash_report_write_int(long n) {
    char digits[24];
    char* p = digits + sizeof(digits) - 1;
    *p = 0;
    unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0) *--p = '-';
    crash_report_write(p);
}

void crash_report_prepare() {
    void* frames[2];
    backtrace(frames, 2);
}

void crash_report_print(const char* executable_name, const char* system_version,
                        const char* notice) {
    if (executable_name && *executable_name) {
        crash_report_write("\n");
        crash_report_write(CRASH_EXECUTABLE_NAME);
        crash_report_write(executable_name);
        crash_report_write("\n");
    }
    crash_report_write(CRASH_LIBRARY_VERSION);
    crash_report_write(ZELKA_VERSION_STRING "\n");
    struct utsname un;
    crash_report_write("Machine type ");
    crash_report_write(uname(&un) == 0 ? un.machine : "unknown");
    crash_report_write(sizeof(void*) == 8 ? " (64-bit executable)\n" : " (32-bit executable)\n");
    crash_report_write(CRASH_SYSTEM_VERSION);
    crash_report_write(system_version);
    crash_report_write("\n");

    time_t now = time(nullptr);
    struct tm tm;
    char classic[32];
    if (localtime_r(&now, &tm) && asctime_r(&tm, classic)) crash_report_write(classic);
    crash_report_write("\n");
    if (notice) crash_report_write(notice);

    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    backtrace_symbols_fd(frames, n, 2);
}
