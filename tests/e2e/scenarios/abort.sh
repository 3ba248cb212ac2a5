# The client aborts the task: status 194, the VM powered off and removed.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin abort
job_xml "<enable_shared_directory/>" "<job_duration>60</job_duration>"
guest_script "burn 60"

run_task 80 --at 5:abort

check_status 4
check_summary outcome aborted
check_summary exit_status 194
check_file_text zelka_finish_called "194"
vm=$(vm_name)
check_invoked unregistervm "$vm" --delete
check_eq "VM state after the abort" "$(vm_state "$vm")" unregistered
check_no_vm_process
finish
