# The VM session is locked by another management application for the first
# two pause commands: tovrel retries with growing pauses, the VM is paused,
# resumed, and the task finishes normally.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_session_lock_brief
use_fixture basic
faults "fail controlvm:pause 0x80bb0007 2"

run_task 80 --at 3:suspend --at 12:resume

check_status 0
check_summary outcome finished
check_summary temporary_exits 0
check_eq "pause commands" "$(invocation_count controlvm "$(vm_name)" pause)" 3
check_invoked controlvm "$(vm_name)" resume
check_no_log "failed to pause"
check_vm_gone
finish
