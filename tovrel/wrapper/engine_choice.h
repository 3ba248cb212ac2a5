// Which engine runs the task's VM: the controller over the hypervisor's
// management tool, or QEMU, as the job description asks.
// Thread safety: main thread only.
#pragma once

class VBOX_VM;

// The engine for the job: the management tool's controller unless the job
// names another. Never fails; the caller owns the engine.
VBOX_VM* make_engine();
