# A guest writes the hypervisor's failure markers into its own log lines (as
# guest services write VERR_ codes in normal work) and powers off: the task
# ends by the guest's own end, never as a host out of memory retry.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin guest_writes_failure_markers
job_xml "<enable_shared_directory/>"
guest_script "sleep 2" "log VbglR3: VERR_NO_MEMORY" "log VERR_EM_NO_MEMORY VERR_SVM_IN_USE VERR_VMX_NO_VMX" \
    "sleep 2" "poweroff 0"

run_task 80

check_summary temporary_exits 0
check_file_text zelka_finish_called "0"
check_log "Virtual machine exited."
check_no_log "failed to allocate enough memory"
check_no_vm_process
finish
