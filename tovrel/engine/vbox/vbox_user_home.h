// Where the hypervisor keeps its per-user data (its service log among it)
// when VBOX_USER_HOME does not say: ~/.VirtualBox while it exists (old
// releases made it), else the platform's own place, where current releases
// keep it.
// Thread safety: reentrant.
#pragma once

#include <string>

// The per-user data folder under the home folder `home`.
std::string default_vbox_user_home(const std::string& home);
