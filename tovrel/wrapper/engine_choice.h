// Which engine runs the task's VM: the controller over the hypervisor's
// management tool, or QEMU, as the job description asks.
// Thread safety: main thread only.
#pragma once

class VBOX_VM;

// The engine the job's <hypervisor> names: the management tool's controller
// (virtualbox, the default, also for a description that cannot be read),
// QEMU (qemu), or for auto the controller when VBoxManage is found and the
// host is ready for it, else QEMU when it is found. A choice the job made
// is logged. Never fails; the caller owns the engine.
VBOX_VM* make_engine();
