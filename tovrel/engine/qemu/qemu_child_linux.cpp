/*
 * Ties the child's life to its parent and closes inherited descriptors, in one system call where
 * that works, else one by one.
 */
#include "tovrel/engine/qemu/qemu_child.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

void qemu_child_setup() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); fd++) close(static_cast<int>(fd));
}
