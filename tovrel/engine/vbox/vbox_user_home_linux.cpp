/*
 * Checks the disk on each call and creates neither folder; it only picks a path.
 */
#include "tovrel/engine/vbox/vbox_user_home.h"

#include "lib/filesys.h"

std::string default_vbox_user_home(const std::string& home) {
    std::string legacy = home + "/.VirtualBox";
    return is_dir_follow_symlinks(legacy.c_str()) ? legacy : home + "/.config/VirtualBox";
}
