#include "tovrel/wrapper/other_slot_runs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "tovrel/wrapper/vboxlogging.h"

int count_other_slot_run() {
    int runs = 0;
    if (FILE* f = fopen(OTHER_SLOT_RUNS_FILE, "r")) {
        if (fscanf(f, "%d", &runs) != 1 || runs < 0) runs = 0;
        fclose(f);
    }
    // A count already at the bound (a run that ended before clearing it)
    // stays there.
    runs = runs >= OTHER_SLOT_RUNS_MAX ? OTHER_SLOT_RUNS_MAX : runs + 1;
    FILE* f = fopen(OTHER_SLOT_RUNS_FILE, "w");
    bool written = f && fprintf(f, "%d\n", runs) > 0;
    if (f && fclose(f) != 0) written = false;
    if (!written) {
        // Without the count no later run knows how long the task waited:
        // it would wait for ever.
        vboxlog_msg("Could not write %s: %s; the task waits no longer.", OTHER_SLOT_RUNS_FILE, strerror(errno));
        return OTHER_SLOT_RUNS_MAX;
    }
    return runs;
}

void clear_other_slot_runs() {
    if (unlink(OTHER_SLOT_RUNS_FILE) != 0 && errno != ENOENT) {
        vboxlog_msg("Could not remove %s: %s", OTHER_SLOT_RUNS_FILE, strerror(errno));
    }
}
