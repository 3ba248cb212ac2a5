// The guest OS types the hypervisor knows (`createvm --ostype`,
// `modifyvm --ostype`): the identifiers every release from 4.0 on lists.
// Thread safety: pure function.
#pragma once

#include <string>

// True when `id` names a known type; letter case does not matter.
bool known_os_type(const std::string& id);
