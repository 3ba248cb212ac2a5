// The platform's part of starting the QEMU process: what the child does
// between fork and exec. Only async-signal-safe calls.
#pragma once

// Closes every descriptor from 3 on, and on a platform that can, has the
// child killed when the process that started it ends, so that no VM
// outlives its wrapper (the next run restores the last snapshot).
void qemu_child_setup();
