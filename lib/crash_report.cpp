/*
 * Builds a crash report piece by piece and sends each piece straight to descriptor 2, so what has
 * been written stays visible if a later step dies. crash_report_prepare has to run beforehand: it
 * stores the UTC offset that crash_report_write_time adds to the clock, and without it the time
 * comes out in UTC. crash_report_print ties the rest together and leaves the backtrace for last.
 */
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

// Seconds east of UTC of the local time, as when the handlers were
// installed (a change of daylight saving time since is not followed).
volatile long utc_offset = 0;

void write_two_digits(int n) {
    char digits[3] = {static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10), 0};
    crash_report_write(digits);
}

}  // namespace

// write() may accept only part of the text, so the loop resumes after the accepted bytes. An error
// or a zero result ends it, which keeps it from spinning on a descriptor that takes nothing.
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
    // Negating in unsigned arithmetic also covers the most negative long, whose magnitude does not
    // fit in a long.
    unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    // The digits are filled in from the right; testing after the first pass makes 0 print as "0".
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
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) utc_offset = tm.tm_gmtoff;
}

void crash_report_write_time() {
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        crash_report_write("\n");
        return;
    }
    long long t = static_cast<long long>(ts.tv_sec) + utc_offset;
    // Rounds down for times before 1970 too: t = -1 gives day -1 and second 86399, that is
    // 23:59:59.
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    // The civil date of a day count from 1970-01-01 (proleptic Gregorian).
    long long z = days + 719468;
    // Years are counted from March here, so a leap day falls at the end. For 2026-12-25, days is
    // 20812 and z 740280: era 5, doe 9795, yoe 26, doy 299, mp 9, hence day 25, month 12, year
    // 2026.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    long long year = yoe + era * 400 + (month <= 2);
    // Day 0 was a Thursday, index 4; the second remainder keeps the index non-negative for earlier
    // days.
    int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
    crash_report_write(DAYS[weekday]);
    crash_report_write(" ");
    crash_report_write(MONTHS[month - 1]);
    crash_report_write(day < 10 ? "  " : " ");
    crash_report_write_int(day);
    crash_report_write(" ");
    write_two_digits(static_cast<int>(secs / 3600));
    crash_report_write(":");
    write_two_digits(static_cast<int>(secs / 60 % 60));
    crash_report_write(":");
    write_two_digits(static_cast<int>(secs % 60));
    crash_report_write(" ");
    crash_report_write_int(static_cast<long>(year));
    crash_report_write("\n");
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

    crash_report_write_time();
    crash_report_write("\n");
    if (notice) crash_report_write(notice);

    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    // This variant writes directly to the descriptor, whereas backtrace_symbols would return
    // allocated memory.
    backtrace_symbols_fd(frames, n, 2);
}
