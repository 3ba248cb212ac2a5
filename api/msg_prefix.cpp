/*
 * Formats the clock and process id into the caller's buffer, for example "14:05:09 (321):", and
 * stops at the first failing step, whose name it leaves there.
 */
#include "api/msg_prefix.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

char* zelka_msg_prefix(char* buf, int size) {
    // A negative size would become huge as a size_t.
    if (size <= 0) return buf;
    size_t n = static_cast<size_t>(size);
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        snprintf(buf, n, "time() failed");
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        snprintf(buf, n, "localtime() failed");
        return buf;
    }
    char clock[64];
    if (strftime(clock, sizeof(clock), "%H:%M:%S", &tm) == 0) {
        snprintf(buf, n, "strftime() failed");
        return buf;
    }
    if (snprintf(buf, n, "%s (%d):", clock, static_cast<int>(getpid())) < 0) {
        snprintf(buf, n, "sprintf() failed");
    }
    return buf;
}
