/*
 * Turns the system clock and elapsed seconds into fixed-width texts; both UTC stamps go through
 * utc_now() and differ only in their fraction.
 */
#include "sim/vbox/sim_time.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

std::string utc_now(const char* date_format, const char* fraction_format, long divisor) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char buf[128];
    size_t n = strftime(buf, sizeof(buf), date_format, &tm);
    // The fraction is written over strftime's final zero. With 678901 microseconds, divisor 1000
    // leaves 678 and utc_time_text() ends in ".678000000".
    snprintf(buf + n, sizeof(buf) - n, fraction_format, static_cast<long>(tv.tv_usec) / divisor);
    return buf;
}

std::string utc_time_text() { return utc_now("%Y-%m-%dT%H:%M:%S", ".%03ld000000", 1000); }

std::string utc_iso_time() { return utc_now("%Y-%m-%dT%H:%M:%S", ".%06ld000Z"); }

std::string elapsed_stamp(double seconds, bool six_digits) {
    // A clock set back could make the difference negative.
    if (seconds < 0) seconds = 0;
    // Whole microseconds make the split exact: 3661.5 seconds become 3661500000, printed as
    // "01:01:01.500000".
    long long us = static_cast<long long>(seconds * 1e6);
    char buf[48];
    if (six_digits) {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL, us / 60000000LL % 60,
                 us / 1000000LL % 60, us % 1000000LL);
    } else {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld.%03lld", us / 3600000000LL, us / 60000000LL % 60,
                 us / 1000000LL % 60, us % 1000000LL / 1000);
    }
    return buf;
}
