// Where the hypervisor keeps its per-user data when VBOX_USER_HOME does not
// say: the folder of old releases, ~/.VirtualBox, while it exists, else the
// platform's own place for it (current releases).
// Thread safety: reentrant.
#pragma once

#include <string>

// The per-user data folder under the home folder `home`.
std::string default_user_home(const std::string& home);
