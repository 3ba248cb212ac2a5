/*
 * Asks dyld for the executable's path, resolves symbolic links, then takes the directory; either
 * failure gives an empty text.
 */
#include "sim/vbox/self_exe.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mach-o/dyld.h>

#include "sim/vbox/sim_files.h"

std::string self_exe_dir() {
    char buf[PATH_MAX];
    uint32_t size = sizeof(buf);
    if (_NSGetExecutablePath(buf, &size) != 0) return "";
    char real[PATH_MAX];
    if (!realpath(buf, real)) return "";
    return dir_name(real);
}
