// Where the hypervisor's installers put its management tool on this
// platform. tovrel runs the tool through PATH only; these folders tell a
// person which folder to add to PATH when the tool is installed but not
// found.
// Thread safety: reentrant.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> vbox_install_folders();
