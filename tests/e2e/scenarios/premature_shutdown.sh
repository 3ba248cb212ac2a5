# The VM powers off before the job's duration is reached: a premature
# shutdown; the VM process is not tovrel's child, so the status is 194.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin premature_shutdown
job_xml "<enable_shared_directory/>" "<job_duration>100</job_duration>"
guest_script "sleep 3" "poweroff 3"

run_task 80

check_summary exit_status 194
check_file_text zelka_finish_called "194"
check_log "VM Premature Shutdown Detected."
check_no_log "Virtual machine exited."
check_invoked unregistervm "$(vm_name)" --delete
check_no_vm_process
finish
