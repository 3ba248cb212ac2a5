/*
 * Picks the folder by probing the disk anew on each call.
 */
#include "sim/vbox/user_home.h"

#include "sim/vbox/sim_files.h"

std::string default_user_home(const std::string& home) {
    std::string legacy = home + "/.VirtualBox";
    return is_directory(legacy) ? legacy : home + "/.config/VirtualBox";
}
