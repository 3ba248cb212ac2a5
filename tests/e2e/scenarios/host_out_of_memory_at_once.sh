# The hypervisor runs out of host memory and the VM stops in the same
# moment (no state query sees it running after the log line): still the
# temporary exit of a host out of memory, not a premature shutdown.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin host_out_of_memory_at_once
job_xml "<enable_shared_directory/>" "<job_duration>100</job_duration>"
guest_script "sleep 3" "vmlog PGM: Failed to allocate guest RAM (VERR_NO_MEMORY)" "crash"

run_task 50

check_status 5
check_file_text zelka_temporary_exit "86400\nVM Hypervisor was unable to allocate enough memory."
check_log "NOTE: VirtualBox has failed to allocate enough memory to continue."
check_no_log "VM Premature Shutdown Detected."
check_no_vm_process
finish
