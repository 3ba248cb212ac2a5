# The VM stays in "starting" for longer than tovrel's 300-second online
# wait: the VM is powered off and the task is rescheduled.
# timeout: 420
source "$E2E_DIR/lib.sh"
scenario_begin not_online_timeout
use_fixture basic
faults "slow starting 600"

run_task 400

check_status 5
check_file_text zelka_temporary_exit "86400\nVM Hypervisor failed to enter an online state in a timely fashion."
check_log "NOTE: VM failed to enter an online state within the timeout period."
check_invoked controlvm "$(vm_name)" poweroff
check_no_vm_process
finish
