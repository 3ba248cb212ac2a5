/*
 * Supplies the Linux folder list as fixed values, without checking that they exist.
 */
#include "tovrel/engine/vbox/vbox_install_folders.h"

std::vector<std::string> vbox_install_folders() {
    return {"/usr/bin", "/usr/local/bin", "/usr/lib/virtualbox", "/opt/VirtualBox"};
}
