# The guest reports that it lacks memory for the job: status 205, the VM
# powered off and removed like at every final end.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin guest_out_of_memory
job_xml "<enable_shared_directory/>"
guest_script "sleep 3" "vmlog EXIT_OUT_OF_MEMORY" "sleep 100"

run_task 80

check_summary exit_status 205
check_file_text zelka_finish_called "205"
check_log "ERROR: VM reports there is not enough memory to finish the task."
vm=$(vm_name)
check_invoked controlvm "$vm" poweroff
check_invoked unregistervm "$vm" --delete
check_eq "VM state after the end" "$(vm_state "$vm")" unregistered
check_no_vm_process
finish
