#include "tovrel/wrapper/state_query.h"

#include "lib/procinfo.h"
#include "tovrel/engine/vbox/vbox_common.h"

namespace {

// Iterations are paced one second apart from their start; a little slack
// keeps a period of N seconds at every Nth iteration.
const double PERIOD_SLACK = 0.05;

bool reached(const VBOX_VM& vm, ASKED_STATE state) {
    switch (state) {
    case ASKED_RUNNING: return vm.online && !vm.suspended && !vm.saving && !vm.restoring;
    case ASKED_PAUSED: return vm.online && vm.suspended;
    case ASKED_NONE: break;
    }
    return true;
}

}  // namespace

bool STATE_QUERY_GATE::due(VBOX_VM& vm, double now) {
    bool log_changed = vm.vm_log_shows_change();
    // An ended VM process may wait a while to be collected by whoever
    // inherited it: an uncollected one is gone all the same.
    bool process_gone = vm.vm_started && vm.vm_pid && !process_running(vm.vm_pid);
    return log_changed || process_gone || asked != ASKED_NONE || last_query == 0 ||
           now - last_query >= poll_period - PERIOD_SLACK;
}

void STATE_QUERY_GATE::queried(const VBOX_VM& vm, double now) {
    last_query = now;
    if (reached(vm, asked)) asked = ASKED_NONE;
}
