/*
 * Reads the /proc/self/exe link; readlink adds no terminator, so its returned length bounds the
 * text.
 */
#include "sim/vbox/self_exe.h"

#include <climits>
#include <unistd.h>

#include "sim/vbox/sim_files.h"

std::string self_exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    return dir_name(std::string(buf, static_cast<size_t>(n)));
}
