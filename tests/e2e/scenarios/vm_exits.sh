# A job without a duration whose guest powers the VM off: the task ends with
# status 0 and the VM is cleaned up.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin vm_exits
job_xml "<enable_shared_directory/>"
guest_script "sleep 3" "poweroff 0"

run_task 80

check_status 0
check_file_text zelka_finish_called "0"
check_log "Virtual machine exited."
check_no_log "VM Premature Shutdown Detected."
check_invoked unregistervm "$(vm_name)" --delete
check_no_vm_process
finish
