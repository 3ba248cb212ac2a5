# The VM powers itself off as soon as it has started, so it never comes
# online: after its 300-second online wait tovrel gives up and the task is
# rescheduled, the VM kept for the next run.
# timeout: 420
source "$E2E_DIR/lib.sh"
scenario_begin not_online_timeout
job_xml "<enable_shared_directory/>" "<job_duration>60</job_duration>"
guest_script "poweroff 0"

run_task 400

check_status 5
check_file_text zelka_temporary_exit "86400\nVM Hypervisor failed to enter an online state in a timely fashion."
check_log "NOTE: VM failed to enter an online state within the timeout period."
check_log "This might be a temporary problem and so this job will be rescheduled for another time."
check_eq "VM state after the temporary exit" "$(vm_state "$(vm_name)")" poweroff
check_no_vm_process
finish
