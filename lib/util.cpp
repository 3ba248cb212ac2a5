#include "lib/util.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <sys/time.h>

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void zelka_sleep(double seconds) {
    if (!(seconds > 0)) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // nanosleep leaves the time still to sleep in `ts` when a signal cuts it short.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
