/*
 * Supplies the macOS folder list as fixed values, without checking that they exist.
 */
#include "tovrel/engine/vbox/vbox_install_folders.h"

std::vector<std::string> vbox_install_folders() {
    return {"/usr/local/bin", "/Applications/VirtualBox.app/Contents/MacOS"};
}
