# The VM cannot start because hardware virtualisation is disabled in the
# BIOS (the VM log says so): a final failure with status ERR_EXEC (-148)
# and the volunteer is told how to enable it.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin vtx_disabled
job_xml "<enable_shared_directory/>"
guest_script "sleep 100"
faults "powerup VERR_VMX_MSR_LOCKED_OR_DISABLED"

run_task 110

check_summary finish_status -148
check_summary exit_status 206
check_file_text zelka_finish_called "-148"
check_log "NOTE: ZELKA has detected that your computer's processor supports hardware acceleration for"
check_log "Intel calls it 'VT-x'"
check_log "More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization"
check_log "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"
check_invoked unregistervm "$(vm_name)" --delete
check_no_vm_process
finish
