# The VM session stays locked for every pause: after its retries tovrel gives
# up, powers the VM off and asks for a restart; the restarted task (not
# suspended again) finishes normally.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_session_lock_forever
use_fixture basic
faults "fail controlvm:pause 0x80bb0007"

run_task 140 --max-restarts 1 --at 1@3:suspend

check_status 0
check_summary outcome finished
check_summary temporary_exits 1
check_log "ERROR: VM task failed to pause, rescheduling task for a later time."
check_log "Another VirtualBox management application has locked the session"
check_eq "pause commands" "$(invocation_count controlvm "$(vm_name)" pause)" 6
check_vm_gone
finish
