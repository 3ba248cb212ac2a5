// Crash report on Linux: the executable from /proc/self/exe, the system
// version from /etc/os-release. Safe to run in a signal handler.
#include "lib/diagnostics.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/crash_report.h"

namespace {

// The value of `key` ("KEY=value" lines, value optionally in double quotes)
// from the os-release text, copied into `out`; false when absent.
bool os_release_value(const char* text, const char* key, char* out, size_t size) {
    size_t key_len = strlen(key);
    for (const char* line = text; *line;) {
        const char* end = strchr(line, '\n');
        size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
        // The key must start the line and be followed directly by '=', so "NAME" does not match
        // inside a "PRETTY_NAME=" line. The length test keeps the look at line[key_len] within the
        // line.
        if (len > key_len && strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
            const char* v = line + key_len + 1;
            size_t n = len - key_len - 1;
            // Single quotes are stripped as well. The length of at least 2 keeps a lone quote from
            // serving as both the opening and the closing one.
            if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
                v++;
                n -= 2;
            }
            if (n >= size) n = size - 1;
            memcpy(out, v, n);
            out[n] = 0;
            // The first line with the key decides, and an empty value counts as absent, which lets
            // system_version fall back from PRETTY_NAME to NAME.
            return n > 0;
        }
        if (!end) break;
        line = end + 1;
    }
    return false;
}

void system_version(char* out, size_t size) {
    char text[4096];
    // Set first, so that each early return below leaves a valid string behind.
    strncpy(out, "unknown", size - 1);
    out[size - 1] = 0;
    int fd = open("/etc/os-release", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return;
    text[n] = 0;
    char name[256];
    char build[128];
    if (!os_release_value(text, "PRETTY_NAME", name, sizeof(name)) &&
        !os_release_value(text, "NAME", name, sizeof(name))) {
        return;
    }
    size_t len = strlen(name);
    if (len + 1 > size) len = size - 1;
    memcpy(out, name, len);
    out[len] = 0;
    // " build " has 7 characters, and the strict comparison leaves room for the terminator. A
    // build id that does not fit is dropped whole rather than cut.
    if (os_release_value(text, "BUILD_ID", build, sizeof(build)) && len + 7 + strlen(build) < size) {
        strcat(out, " build ");
        strcat(out, build);
    }
}

// Yields the last path component of the link's target, cut to fit, or an empty string if the link
// cannot be read; crash_report_print then skips the name line.
void executable_name(char* out, size_t size) {
    char path[1024];
    out[0] = 0;
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return;
    // readlink does not terminate its result, hence the byte held back above.
    path[n] = 0;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    size_t len = strlen(base);
    if (len >= size) len = size - 1;
    memcpy(out, base, len);
    out[len] = 0;
}

}  // namespace

unsigned long long crash_report_process_stamp(int pid) {
    if (pid <= 0) return 0;
    // "/proc/PID/stat", without stdio.
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    // Digits come out lowest first, and the loop after this one copies them in reverse: 123 is
    // stored as "321" and lands in the path as "123".
    for (int v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    size_t len = strlen(path);
    while (n > 0) path[len++] = digits[--n];
    // The 6 bytes include the terminator of "/stat".
    memcpy(path + len, "/stat", 6);
    char text[1024];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = 0;
    // The name in parentheses may hold anything: fields count from its end.
    const char* p = strrchr(text, ')');
    if (!p) return 0;
    p++;
    // Field 3 is the state, field 22 the start time.
    int field = 2;
    // Counting starts at 2 because the name is the second field. With "7 (a) b) S 1", the last ')'
    // leaves " S 1", so 'S' is field 3 and '1' field 4.
    while (*p) {
        while (*p == ' ') p++;
        field++;
        // A zombie or dead process still has an entry here but counts as ended.
        if (field == 3 && (*p == 'Z' || *p == 'X')) return 0;
        if (field == 22) break;
        while (*p && *p != ' ') p++;
    }
    // Text that ran out before the start time gives 0, the same answer as for a process that does
    // not exist.
    if (field != 22) return 0;
    unsigned long long stamp = 0;
    while (*p >= '0' && *p <= '9') stamp = stamp * 10 + static_cast<unsigned long long>(*p++ - '0');
    return stamp;
}

void PrintBacktrace() {
    char name[256];
    char version[512];
    executable_name(name, sizeof(name));
    system_version(version, sizeof(version));
    crash_report_print(name, version, nullptr);
}
