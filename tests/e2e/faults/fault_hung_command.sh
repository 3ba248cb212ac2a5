# A pause command hangs: tovrel kills it at its 45-second limit (with its
# process group), tries again, and the task is paused, resumed and finishes.
# No hypervisor tool process is left behind.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_hung_command
use_fixture basic
faults "hang controlvm:pause 100 1"

run_task 140 --at 3:suspend --at 60:resume

check_status 0
check_summary outcome finished
check_num "pause commands" "$(invocation_count controlvm "$(vm_name)" pause)" ">=" 2
check_no_log "failed to pause"
for pid in $(leftover_pids); do fail "process $pid ($(readlink /proc/$pid/exe)) left behind"; done
check_vm_gone
finish
