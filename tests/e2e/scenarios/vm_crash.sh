# The VM process dies while the job runs (VM state "aborted"): a premature
# shutdown with status 194 even without a job duration.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin vm_crash
job_xml "<enable_shared_directory/>"
guest_script "sleep 3" "crash"

run_task 80

check_summary exit_status 194
check_file_text zelka_finish_called "194"
check_log "VM Premature Shutdown Detected."
check_invoked unregistervm "$(vm_name)" --delete
check_no_vm_process
finish
