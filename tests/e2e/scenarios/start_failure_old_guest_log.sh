# The next start of a task fails before any VM process runs, so the VM log is
# still the earlier run's, where its guest wrote hypervisor markers into its
# own log lines: the failure is the start's own (its error code, logs
# dumped), not the VT-x advice with -148 or a host-memory retry.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin start_failure_old_guest_log
job_xml "<enable_shared_directory/>" "<temporary_exit_trigger_file>zelka_tempexit</temporary_exit_trigger_file>"
guest_script "sleep 2" "log VERR_VMX_MSR_LOCKED_OR_DISABLED" "log VERR_NO_MEMORY" "sleep 2" \
    "tempexit zelka_tempexit 0 0" "sleep 100"
# The second run's startvm is refused by the tool.
export E2E_BEFORE_START='if [ -f "$VBOX_USER_HOME/first_run" ]; then
    printf "fail startvm 0x80004005\n" >"$VBOX_USER_HOME/faults.txt"; else touch "$VBOX_USER_HOME/first_run"; fi'

run_task 100 --max-restarts 1

check_summary temporary_exits 1
check_log "Guest Log: VERR_VMX_MSR_LOCKED_OR_DISABLED"
check_file_text zelka_finish_called "-2147467259"
check_no_log "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"
check_no_log "NOTE: VirtualBox has failed to allocate enough memory"
check_log "VM Execution Log:"
check_no_vm_process
finish
