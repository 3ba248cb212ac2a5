// Where the running executable lives, so the tool finds the VM front end
// installed beside it.
// Thread safety: reentrant.
#pragma once

#include <string>

// The directory of the running executable, or "" when it cannot be told.
std::string self_exe_dir();
