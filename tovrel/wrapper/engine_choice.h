// Which engine runs the task's VM: the controller over the hypervisor's
// management tool, or QEMU, as the job description asks.
// Thread safety: main thread only.
#pragma once

#include <string>

class VBOX_VM;

// The engine <hypervisor>auto</hypervisor> takes from what the host shows:
// "virtualbox" when VBoxManage is found and the host is ready for it, else
// "qemu" when QEMU is found, else "virtualbox" (whose start-up then says
// what is missing). `why` gets the reason the log gives. Start-up and the
// host check both ask this, so their choices cannot differ.
std::string auto_engine(bool vbox_found, bool vbox_ready, bool qemu_found, std::string& why);

// The <hypervisor> the job file at `path` names, as written, without a word
// to the log; "virtualbox" when it names none or cannot be read.
std::string job_hypervisor(const std::string& path);

// The engine the job's <hypervisor> names: the management tool's controller
// (virtualbox, the default, also for a description that cannot be read),
// QEMU (qemu), or for auto the controller when VBoxManage is found and the
// host is ready for it, else QEMU when it is found. A choice the job made
// is logged. Never fails; the caller owns the engine.
VBOX_VM* make_engine();
