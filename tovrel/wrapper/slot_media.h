// The client's files a VM is built from (the disk image; the ISO image and
// cache disk) as files of the slot's own. A client places an application's
// file in the slot as a copy, a symbolic link or a link file (a text file
// naming the real one). The hypervisor takes a link file for a disk in no
// format; through a link, the VM would write into the project's file that
// every task shares, and the clean-up that deletes the VM's media would
// delete it. So a linked medium is resolved as the runtime resolves any
// logical name, and what it names is copied into the slot in its place.
// Thread safety: main thread only.
#pragma once

#include <string>

// For the medium `name` in the current directory (the slot): 0 when it is a
// regular file of its own, or once what its link names is copied in its
// place (logged, with the copy's source). ERR_FILE_MISSING when the link
// names nothing or no regular file; ERR_FOPEN or ERR_FWRITE when the copy
// failed (the link is kept). Each failure is logged.
int place_slot_medium(const std::string& name);
