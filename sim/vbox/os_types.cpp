/*
 * Checks a guest OS identifier against a fixed table by a linear search that ignores letter case.
 */
#include "sim/vbox/os_types.h"

#include <strings.h>

namespace {

const char* const OS_TYPES[] = {
    "Other", "Other_64", "Windows31", "Windows95", "Windows98", "WindowsMe", "WindowsNT4", "Windows2000",
    "WindowsXP", "WindowsXP_64", "Windows2003", "Windows2003_64", "WindowsVista", "WindowsVista_64",
    "Windows2008", "Windows2008_64", "Windows7", "Windows7_64", "WindowsNT", "WindowsNT_64", "Linux22",
    "Linux24", "Linux24_64", "Linux26", "Linux26_64", "ArchLinux", "ArchLinux_64", "Debian", "Debian_64",
    "OpenSUSE", "OpenSUSE_64", "Fedora", "Fedora_64", "Gentoo", "Gentoo_64", "Mandriva", "Mandriva_64",
    "RedHat", "RedHat_64", "Turbolinux", "Turbolinux_64", "Ubuntu", "Ubuntu_64", "Xandros", "Xandros_64",
    "Oracle", "Oracle_64", "Linux", "Linux_64", "Solaris", "Solaris_64", "OpenSolaris", "OpenSolaris_64",
    "FreeBSD", "FreeBSD_64", "OpenBSD", "OpenBSD_64", "NetBSD", "NetBSD_64", "OS2Warp3", "OS2Warp4",
    "OS2Warp45", "OS2eCS", "OS2", "MacOS", "MacOS_64", "DOS", "Netware", "L4", "QNX", "JRockitVE",
};

}  // namespace

bool known_os_type(const std::string& id) {
    for (const char* known : OS_TYPES) {
        // The whole identifier must match: "ubuntu_64" is found through "Ubuntu_64", but
        // "Ubuntu64" and an empty string are not. The caller learns only yes or no, so the table's
        // own spelling is not handed back.
        if (strcasecmp(known, id.c_str()) == 0) return true;
    }
    return false;
}
