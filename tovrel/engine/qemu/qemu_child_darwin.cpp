#include "tovrel/engine/qemu/qemu_child.h"

#include <unistd.h>

// No death signal here: a VM left by a wrapper that was killed is stopped
// by the next run.
void qemu_child_setup() {
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); fd++) close(static_cast<int>(fd));
}
