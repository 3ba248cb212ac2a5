# The guest's temporary-exit file: tovrel removes it, checkpoints and powers
# the VM off (kept registered), and asks for a restart after the delay the
# guest named, with its message as a notice.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin guest_temporary_exit
job_xml "<enable_shared_directory/>" "<temporary_exit_trigger_file>zelka_tempexit</temporary_exit_trigger_file>"
guest_script "sleep 3" "tempexit zelka_tempexit 600 1 Back later"

run_task 80

check_status 5
check_summary temporary_exits 1
check_summary last_restart_delay 600.000
check_file_text zelka_temporary_exit "600\nBack later\nnotice"
check_summary notice 1
check_absent zelka_finish_called
check_log "VM Temporary Exit File Detected."
check_log "VM Temporary Exit Message: Back later."
check_absent shared/zelka_tempexit
vm=$(vm_name)
check_invoked snapshot "$vm" take
check_invoked controlvm "$vm" poweroff
check_not_invoked unregistervm "$vm" --delete
check_eq "VM state after the temporary exit" "$(vm_state "$vm")" poweroff
check_no_vm_process
finish
