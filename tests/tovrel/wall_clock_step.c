/* Preloaded into a test process to step its wall clock: once
 * ZELKA_WALL_STEP_AFTER seconds have passed since the first reading, the
 * wall clock reads ZELKA_WALL_STEP seconds (may be negative) off. The
 * monotonic clock is left alone, as a real clock step leaves it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static double seconds_off(void) {
    static double first = -1;
    struct timespec now;
    const char* step = getenv("ZELKA_WALL_STEP");
    const char* after = getenv("ZELKA_WALL_STEP_AFTER");
    if (!step) return 0;
    static int (*real_clock_gettime)(clockid_t, struct timespec*);
    if (!real_clock_gettime) real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    real_clock_gettime(CLOCK_MONOTONIC, &now);
    double t = now.tv_sec + now.tv_nsec / 1e9;
    if (first < 0) first = t;
    return t - first >= (after ? atof(after) : 0) ? atof(step) : 0;
}

int gettimeofday(struct timeval* tv, void* tz) {
    static int (*real)(struct timeval*, void*);
    if (!real) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    int rc = real(tv, tz);
    if (rc == 0) tv->tv_sec += (time_t)seconds_off();
    return rc;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real(clock, ts);
    if (rc == 0 && clock == CLOCK_REALTIME) ts->tv_sec += (time_t)seconds_off();
    return rc;
}

time_t time(time_t* out) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    if (out) *out = tv.tv_sec;
    return tv.tv_sec;
}
