/*
 * Stamps a message with local time and process id, then formats it straight to stderr, so no
 * buffer here limits its length.
 */
#include "tovrel/wrapper/vboxlogging.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

int vboxlog_msg(const char* format, ...) {
    if (format == nullptr) return 0;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[256];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
    va_list ap;
    va_start(ap, format);
    // Negative on an output error, which the caller then receives unchanged.
    int n = vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    return n;
}
