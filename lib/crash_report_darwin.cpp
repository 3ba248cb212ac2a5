// Crash report on macOS: the executable's name from the process table, the
// system version from the system's version file.
#include "lib/diagnostics.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libproc.h>
#include <unistd.h>

#include "lib/crash_report.h"

namespace {

// The <string> value following <key>KEY</key> in the property list text.
bool plist_value(const char* text, const char* key, char* out, size_t size) {
    char pattern[128];
    snprintf(pattern, sizeof(pattern), "<key>%s</key>", key);
    const char* p = strstr(text, pattern);
    if (!p) return false;
    // The search starts behind the key and takes the next string element, wherever it stands;
    // values of other types in between are passed over.
    p = strstr(p + strlen(pattern), "<string>");
    if (!p) return false;
    p += strlen("<string>");
    const char* end = strstr(p, "</string>");
    if (!end) return false;
    size_t n = static_cast<size_t>(end - p);
    // A value too long for `out` is cut, leaving room for the terminator, and still counts as
    // found.
    if (n >= size) n = size - 1;
    memcpy(out, p, n);
    out[n] = 0;
    return true;
}

}  // namespace

// The stamp is the start time in microseconds since 1970, from seconds * 1000000 plus the
// microsecond part. A result of another size than the structure means no usable record, and a
// zombie counts as ended.
unsigned long long crash_report_process_stamp(int pid) {
    struct proc_bsdinfo info;
    if (pid <= 0 || proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof(info)) != sizeof(info)) return 0;
    if (info.pbi_status == SZOMB) return 0;
    return static_cast<unsigned long long>(info.pbi_start_tvsec) * 1000000ULL + info.pbi_start_tvusec;
}

void PrintBacktrace() {
    char name[256] = "";
    proc_name(getpid(), name, sizeof(name));

    // This text stands alone when the version file cannot be read; the version and build found
    // below are appended to it, and strlcat cuts what does not fit.
    char version[256] = "Macintosh OS";
    char text[4096];
    char value[64];
    bool is_10_5 = false;
    int fd = open("/System/Library/CoreServices/SystemVersion.plist", O_RDONLY | O_CLOEXEC);
    // One byte is held back for the terminator that the string searches in plist_value rely on.
    ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0) close(fd);
    if (n > 0) {
        text[n] = 0;
        if (plist_value(text, "ProductUserVisibleVersion", value, sizeof(value))) {
            strlcat(version, " ", sizeof(version));
            strlcat(version, value, sizeof(version));
            // The character after "10.5" must end the number: "10.5" and "10.5.8" match, "10.50"
            // does not.
            is_10_5 = strncmp(value, "10.5", 4) == 0 && (value[4] == 0 || value[4] == '.');
        }
        if (plist_value(text, "ProductBuildVersion", value, sizeof(value))) {
            strlcat(version, " build ", sizeof(version));
            strlcat(version, value, sizeof(version));
        }
    }
    const char* notice =
        "ZELKA backtrace under OS 10.5.x only shows exported (global) symbols\n"
        "and may not show the final location which caused a crash.  For a better\n"
        "backtrace, run under OS 10.6.x or later.\n\n";
    crash_report_print(name, version, is_10_5 ? notice : nullptr);
}
