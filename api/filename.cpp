#include "api/filename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/parse_text.h"
#include "lib/url.h"

namespace {

const char SOFT_LINK_TAG[] = "<soft_link>";
// Only the first line of a link file is looked at, up to this many bytes
// with its terminator.
const int LINK_LINE_BUF = 512;

// Reads the first line of `name` into `line` if `name` is a link file (a
// readable regular file, not a symbolic link, its first line holding the
// soft-link tag).
bool read_link_line(const char* name, char* line) {
    // Without blocking and without following a link, so that a FIFO or a
    // device in the slot is looked at, never waited on or read.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return false;
    }
    bool got = fgets(line, LINK_LINE_BUF, f) != nullptr;
    fclose(f);
    return got && strstr(line, SOFT_LINK_TAG) != nullptr;
}

}  // namespace

int zelka_resolve_filename(const char* name, char* physical, int len) {
    if (!name || !physical || len < 1) return ERR_NULL_POINTER;
    snprintf(physical, static_cast<size_t>(len), "%s", name);
    char line[LINK_LINE_BUF];
    if (read_link_line(name, line)) parse_str(line, SOFT_LINK_TAG, physical, len);
    return 0;
}

int zelka_resolve_filename_s(const char* name, std::string& physical) {
    if (!name) return ERR_NULL_POINTER;
    physical = name;
    char line[LINK_LINE_BUF];
    if (read_link_line(name, line)) parse_str(line, SOFT_LINK_TAG, physical);
    return 0;
}

int url_to_project_dir(const char* url, char* dir, int size) {
    if (!dir || size < 1) return ERR_BUFFER_OVERFLOW;
    char escaped[1024];
    int retval = escape_project_url(url, escaped, sizeof(escaped));
    int n = snprintf(dir, static_cast<size_t>(size), "%s/%s", "projects", escaped);
    if (n < 0 || n >= size) return ERR_BUFFER_OVERFLOW;
    return retval;
}
