# A job with a fixed duration: progress rises with the elapsed time and the
# task ends with status 0 once the duration has passed; the VM is cleaned up.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin complete_by_duration
use_fixture basic

run_task 80

check_status 0
check_summary outcome finished
check_summary exit_status 0
check_file_text zelka_finish_called "0"
check_absent zelka_temporary_exit
check_num "fraction done" "$(summary fraction_done)" ">=" 0.99
check_log "tovrel (7.7.26170): starting"
check_log "Reporting VM Process ID to ZELKA."
check_log "Preference change detected"
check_log "Setting checkpoint interval to 600 seconds."
check_no_log "VM Premature Shutdown Detected."
vm=$(vm_name)
check_eq "VM name prefix" "${vm:0:6}" "zelka_"
check_eq "VM name length" "${#vm}" 22
check_invoked createvm --name "$vm"
check_invoked startvm "$vm" --type headless
check_invoked unregistervm "$vm" --delete
check_eq "VM state after the task" "$(vm_state "$vm")" unregistered
check_no_vm_process
finish
