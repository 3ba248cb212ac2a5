// The client's files a VM is built from (the disk image; the ISO image and
// cache disk) as files of the slot's own. A client places an application's
// file in the slot as a copy, a symbolic link or a link file (a text file
// naming the real one), and places its links again at each start of a task.
// The hypervisor takes a link file for a disk in no format; through a link,
// the VM would write into the project's file that every task shares, and the
// clean-up that deletes the VM's media would delete it. So what a link names
// is copied into the slot once, under a name of the wrapper's own beside the
// link, and the VM uses that working copy from then on: a link placed again
// never replaces the disk the VM has written.
// Thread safety: main thread only.
#pragma once

#include <string>

// The name of the working copy kept in the slot for the linked medium `name`.
std::string slot_copy_name(const std::string& name);

// For the medium `name` in the current directory (the slot), sets `in_use`
// to the file the VM is to use: the working copy of an earlier run, if there
// is one; else, for a link, a fresh working copy of what it names (logged,
// with the copy's source); else `name` itself. ERR_FILE_MISSING when the
// medium or what its link names is no regular file, or is a link itself;
// ERR_FOPEN or ERR_FWRITE when the copy failed (nothing is left of it). Each
// failure is logged.
int place_slot_medium(const std::string& name, std::string& in_use);
