# The hypervisor runs out of host memory while the VM runs (its log says
# VERR_NO_MEMORY and the VM stops): a temporary exit, the VM kept.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin host_out_of_memory
job_xml "<enable_shared_directory/>" "<job_duration>100</job_duration>"
guest_script "sleep 3" "vmlog PGM: Failed to allocate guest RAM (VERR_NO_MEMORY)" "sleep 3" "crash"

run_task 80

check_status 5
check_file_text zelka_temporary_exit "86400\nVM Hypervisor was unable to allocate enough memory."
check_log "NOTE: VirtualBox has failed to allocate enough memory to continue."
check_not_invoked unregistervm "$(vm_name)" --delete
check_no_vm_process
finish
